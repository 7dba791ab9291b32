// DataPlaneParams: everything the data-plane thread needs, built by the server assembly and moved
// into the thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "peer/peer_table.h"
#include "util/crypto.h"
#include "wireguard/acl.h"
#include "wireguard/metrics.h"

namespace vpn::wireguard {

struct DataPlaneParams {
  std::string vpn_network;   // e.g. 10.8.0.0/24
  std::string address_text;  // e.g. 10.8.0.1
  std::optional<std::string> address_v6;      // as configured
  std::optional<std::string> vpn_network_v6;  // e.g. fd00::/64
  std::optional<std::string> dns_upstream;
  std::shared_ptr<peer::PeerTable> peer_table;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<AclStore> acl;
  uint64_t mtu = 1420;
  crypto::SecretKey private_key;
  uint32_t address = 0;  // host byte order
  uint16_t listen_port = 0;
  bool exit_node = false;
  uint8_t prefix = 0;
};

}  // namespace vpn::wireguard
