// Server assembly: turns the configuration into the shared objects and starts the long-lived
// threads (data plane, control server, relay server, STUN prober), all detached.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "peer/peer_table.h"
#include "store/store.h"
#include "stun/stun.h"
#include "wireguard/acl.h"
#include "wireguard/metrics.h"
#include "wireguard/params.h"

namespace vpn::lib {

// What the control server receives (besides its own configuration section).
struct ControlParams {
  config::ControlConfig control;  // server_id and billing_api hold "" when absent
  bool mesh = false;
  bool exit_node = false;
  std::string vpn_network;
  std::string server_endpoint;  // public_endpoint, else "0.0.0.0:{listen_port}"
  std::optional<std::string> vpn_network_v6;
  std::optional<std::string> address_v6;
  crypto::SecretKey private_key;
  std::shared_ptr<peer::PeerTable> peer_table;
  std::shared_ptr<wireguard::Metrics> metrics;
  std::shared_ptr<wireguard::AclStore> acl;
  std::shared_ptr<stun::StunStatus> stun_status;
  std::shared_ptr<store::StateStore> state_store;  // null without `state_db`
};

// The control server's entry point (the thread body: serves forever). Left unset, the node's own
// control API (control/node_api.h) is served.
using ControlServerEntry = std::function<void(ControlParams)>;
void set_control_server_entry(ControlServerEntry entry);

// Steps 1-7 of the assembly: every derived value and the table with the configured peers. Aborts
// the process with the documented message on a value it cannot use.
struct Assembly {
  wireguard::DataPlaneParams data_plane;
  std::string server_endpoint;
  std::shared_ptr<store::StateStore> state_store;  // with `state_db`, its peers already loaded
};
Assembly assemble(const config::VpnConfig& config);

// Decodes a standard-base64 key; the error is "invalid base64: {}" or "key must be 32 bytes, got
// {}".
Result<crypto::Bytes32> decode_key(std::string_view text);

// Takes the configuration by value, starts the threads and returns. Ends the process with one
// message on a configuration value it cannot use.
void start_server(config::VpnConfig config);

}  // namespace vpn::lib

namespace vpn::lib {

// The relay registration secret taken from the self-hosted tunnel token: set once by the main
// thread before the server starts, read by the relay server afterwards.
void set_relay_fallback_secret(std::string secret);
const std::string& relay_fallback_secret();

}  // namespace vpn::lib
