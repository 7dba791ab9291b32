// A complete account record, its file text and the check answer that confirms it, written out by
// hand; and an environment given as a table.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "device_auth/credentials.h"

namespace vpn::device_auth {

inline Credentials full_record() {
  Credentials c;
  c.customer_id = "cus_1";
  c.email = "ops@example.test";
  c.token = "acct-tok";
  c.server_id = "srv-9";
  c.tunnel_name = "edge-1";
  c.tunnel_token = "tun-secret";
  c.tunnel_server = "tunnel.korvel.net:443";
  c.vpn_token = "vpn-admin";
  c.max_peers = 12;
  return c;
}

inline const std::string kFullText =
    "customer_id=cus_1\nemail=ops@example.test\ntoken=acct-tok\nserver_id=srv-9\n"
    "tunnel_name=edge-1\ntunnel_token=tun-secret\ntunnel_server=tunnel.korvel.net:443\n"
    "vpn_token=vpn-admin\nmax_peers=12\n";

inline const std::string kConfirmedBody =
    R"({"status":"confirmed","customer_id":"cus_1","email":"ops@example.test","token":"acct-tok",)"
    R"("server_id":"srv-9","tunnel_name":"edge-1","tunnel_token":"tun-secret",)"
    R"("tunnel_server":"tunnel.korvel.net:443","vpn_token":"vpn-admin","max_peers":12})";

inline EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vpn::device_auth
