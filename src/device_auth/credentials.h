// The account credentials of a server that belongs to an account (not self-hosted).
#pragma once

#include <cstdint>
#include <string>

namespace vpn::device_auth {

struct Credentials {
  std::string customer_id;
  std::string email;
  std::string token;
  std::string server_id;
  std::string tunnel_name;
  std::string tunnel_token;
  std::string tunnel_server;
  std::string vpn_token;
  uint64_t max_peers = 5;
};

// Built-in host name of the account service, used when KORVEL_API_HOST is unset.
inline constexpr const char* kDefaultApiHost = "korvel.net";

}  // namespace vpn::device_auth
