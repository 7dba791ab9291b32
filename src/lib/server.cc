// Server assembly, in order: address, private key, derived network texts, server endpoint, shared
// objects, configured peers; then the data-plane thread, StunStatus, the control server, the relay
// server and the STUN prober.
#include "lib/server.h"

#include <mutex>

#include "control/node_api.h"
#include "control/state_sync.h"
#include "relay/relay_server.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/thread.h"
#include "wireguard/data_plane.h"

namespace vpn::lib {
namespace {
// Builds one set of shared objects from the configuration and hands it to threads that outlive the
// call. assemble derives the network values, creates the peer table, metrics and access rules,
// then loads configured peers before stored ones. start_server gives the data plane and the
// control server copies of the same shared pointers, so both work on the same tables, and a shared
// status object links the STUN prober to the control server. The control entry and the relay
// secret are globals read while the threads are being started, so both must be set before
// start_server.
std::string g_relay_fallback_secret;

std::mutex g_control_entry_mutex;  // guards g_control_entry
ControlServerEntry g_control_entry;

// Used for the node's private key and for each configured peer's public key, so one undecodable
// key ends the start-up.
crypto::Bytes32 key_or_die(std::string_view text) {
  auto key = decode_key(text);
  if (!key) fatal("invalid base64 key: " + key.error_text());
  return *key;
}

// Opens the state store and adds its peers and access rules after the configured peers.
std::shared_ptr<store::StateStore> restore_or_die(const std::string& path,
                                                  wireguard::DataPlaneParams& p) {
  auto opened = store::open_sqlite_store(path);
  if (!opened) fatal(opened.error_text());
  std::shared_ptr<store::StateStore> state = std::move(*opened);
  // Dereferences the peer table and rule store and passes the private key, so assemble must have
  // filled all three before calling this.
  auto restored = control::restore_state(*state, *p.peer_table, *p.acl, p.private_key);
  if (!restored) fatal("state_db " + path + ": cannot read: " + restored.error_text());
  log_line("[vpn] state_db " + path + ": restored " + std::to_string(restored->peers) +
           " peers, " + std::to_string(restored->rule_lists) + " access-rule lists");
  return state;
}

}  // namespace

Result<crypto::Bytes32> decode_key(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return Error{"invalid base64: " + bytes.error_text()};
  // Must come before the copy, which would otherwise overrun the 32-byte array on a longer input.
  // A 16-byte key gives "key must be 32 bytes, got 16".
  if (bytes->size() != 32) return Error{"key must be 32 bytes, got " + std::to_string(bytes->size())};
  crypto::Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  // The decoded text may be the private key, so the temporary buffer is cleared before its memory
  // is released.
  crypto::wipe(bytes->data(), bytes->size());
  return out;
}

void set_control_server_entry(ControlServerEntry entry) {
  std::lock_guard lock(g_control_entry_mutex);
  g_control_entry = std::move(entry);
}

Assembly assemble(const config::VpnConfig& config) {
  Assembly a;
  wireguard::DataPlaneParams& p = a.data_plane;
  auto cidr = peer::parse_v4_cidr(config.address);
  if (!cidr) fatal("invalid vpn address CIDR");
  crypto::Bytes32 priv = key_or_die(config.private_key);
  p.private_key = crypto::SecretKey(priv);
  // The SecretKey now holds the key; this clears the plain copy left on the stack.
  crypto::wipe(priv.data(), priv.size());

  p.vpn_network = peer::v4_text(cidr->address & cidr->mask) + "/" + std::to_string(cidr->prefix);
  p.address_text = peer::v4_text(cidr->address);
  p.address = cidr->address;
  p.prefix = cidr->prefix;
  p.address_v6 = config.address_v6;
  if (config.address_v6) {
    // Unlike the IPv4 address, an IPv6 text that does not parse is not fatal here: address_v6
    // keeps the text and vpn_network_v6 is not set.
    if (auto v6 = peer::parse_v6_cidr(*config.address_v6)) {
      p.vpn_network_v6 =
          peer::v6_text(peer::v6_masked(v6->address, v6->prefix)) + "/" + std::to_string(v6->prefix);
    }
  }
  p.dns_upstream = config.dns_upstream;
  p.mtu = config.mtu;
  p.listen_port = config.listen_port;
  p.exit_node = config.exit_node;
  a.server_endpoint = config.public_endpoint
                          ? *config.public_endpoint
                          : "0.0.0.0:" + std::to_string(config.listen_port);

  // Created before any peer is added; later copies of the parameters share these objects rather
  // than duplicating them.
  p.peer_table = std::make_shared<peer::PeerTable>();
  p.metrics = std::make_shared<wireguard::Metrics>();
  p.acl = std::make_shared<wireguard::AclStore>();

  for (const auto& pc : config.peers) {
    crypto::Bytes32 pub = key_or_die(pc.public_key);
    // Host names are not resolved: a configured endpoint must be a socket-address literal.
    std::optional<peer::Endpoint> endpoint;
    if (pc.endpoint) endpoint = peer::parse_socket_literal(*pc.endpoint);
    std::vector<peer::V4Route> v4;
    for (const auto& text : pc.allowed_ips) {
      if (auto c = peer::parse_v4_cidr(text)) v4.push_back(peer::make_v4_route(*c));
    }
    // Needs p.private_key, set above. A missing keepalive is passed as 0.
    p.peer_table->add_peer(p.private_key, pub, std::move(v4), {}, endpoint,
                           pc.persistent_keepalive.value_or(0));
  }
  if (config.state_db) a.state_store = restore_or_die(*config.state_db, p);
  return a;
}

void start_server(config::VpnConfig config) {
  Assembly a = assemble(config);
  wireguard::DataPlaneParams dp = a.data_plane;  // the control server keeps the shared objects
  // The thread owns its parameters, and mutable lets them be moved out of the closure. Since dp is
  // a copy, a.data_plane stays usable for the control server below.
  spawn_or_die([params = std::move(dp)]() mutable { wireguard::run_data_plane(std::move(params)); });

  // Made whether or not a prober will run, because the control server receives it in either case.
  auto stun_status = std::make_shared<stun::StunStatus>();

  if (config.control) {
    ControlServerEntry entry;
    {
      std::lock_guard lock(g_control_entry_mutex);
      // Copied under the lock, which is released before the thread starts; installing another
      // entry later does not affect this server.
      entry = g_control_entry;
    }
    // The node's own control API unless a caller installed another entry.
    if (!entry) entry = control::run_node_control_server;
    {
      ControlParams c;
      c.control = *config.control;
      if (!c.control.server_id) c.control.server_id = "";
      if (!c.control.billing_api) c.control.billing_api = "";
      c.mesh = config.mesh;
      c.exit_node = config.exit_node;
      c.vpn_network = a.data_plane.vpn_network;
      c.server_endpoint = a.server_endpoint;
      c.vpn_network_v6 = a.data_plane.vpn_network_v6;
      c.address_v6 = a.data_plane.address_v6;
      c.private_key = a.data_plane.private_key;
      c.peer_table = a.data_plane.peer_table;
      c.metrics = a.data_plane.metrics;
      c.acl = a.data_plane.acl;
      c.stun_status = stun_status;
      c.state_store = a.state_store;
      spawn_or_die([entry, c = std::move(c)]() mutable { entry(std::move(c)); });
    }
  }

  if (config.relay) {
    // Listen address and secret are captured by value because the thread is detached and config is
    // gone once start_server returns. A secret set later does not reach this copy.
    spawn_or_die([listen = config.relay->listen, secret = g_relay_fallback_secret] {
      relay::run_relay_server(listen, secret);
    });
    // The prober needs both a relay section and at least one STUN server; it gets the same status
    // object as the control server.
    if (!config.relay->stun_servers.empty()) {
      spawn_or_die([servers = config.relay->stun_servers, stun_status,
                    interval = config.relay->stun_interval_secs] {
        stun::run_stun_prober(servers, stun_status, interval);
      });
    }
  }
}

void set_relay_fallback_secret(std::string secret) { g_relay_fallback_secret = std::move(secret); }
// Returns a reference to the global, so a later set changes what the holder sees; copy it to keep
// a value.
const std::string& relay_fallback_secret() { return g_relay_fallback_secret; }

}  // namespace vpn::lib
