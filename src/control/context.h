// ControlContext: the read-mostly state shared by every control connection thread, built once at
// start and never replaced; what changes at run time sits behind its own lock or atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/audit.h"
#include "control/auth.h"
#include "control/rate_limiter.h"
#include "control/state_sync.h"
#include "peer/peer_table.h"
#include "stun/stun.h"
#include "wireguard/acl.h"
#include "wireguard/metrics.h"
#include "util/crypto.h"
#include "util/out_buffer.h"
#include "util/result.h"

namespace vpn::control {

// What the dispatcher needs of the peer table and the access-rule store. The assembly implements
// it over PeerTable and AclStore; tests use an in-memory table.
class PeerOps {
 public:
  virtual ~PeerOps() = default;
  virtual size_t count() const = 0;
  // The owner device id recorded on the peer ("" for no owner); nullopt when no such peer.
  virtual std::optional<std::string> owner_device_id(const std::string& key) const = 0;
  // Removes the peer with all its route and address entries; an unknown key is no error.
  virtual void remove_peer(const std::string& key) = 0;
  virtual std::vector<std::string> public_keys() const = 0;
  // Removes the key's IPv4 and IPv6 access rules; a missing entry is no error.
  virtual void remove_acl(const std::string& key) = 0;
};

struct ControlContext;

// One routed request as handed to a handler.
struct RouteCall {
  int fd;  // borrowed; the connection thread owns and closes it
  std::string_view method;
  std::string_view path;
  std::string_view body;
  std::string_view client;
  const AuthIdentity& identity;
  std::string key;  // decoded {key} for key routes, else empty
};

// A handler writes exactly one response (write_response) and returns the write result.
using Handler = std::function<Result<void>(const ControlContext&, const RouteCall&)>;

// The endpoint handlers, plugged in by the modules that own them. An empty handler answers
// 404 {"error":"not found"} as if its route did not exist.
struct Handlers {
  Handler geo;          // GET /api/v1/geo
  Handler stun;         // GET /api/v1/stun (Admin)
  Handler peers;        // GET /api/v1/peers
  Handler metrics;      // GET /api/v1/metrics (Admin)
  Handler topology;     // GET /api/v1/topology (Admin)
  Handler mesh_peers;   // GET /api/v1/mesh/peers (mesh)
  Handler dns_records;  // GET /api/v1/dns/records (mesh)
  Handler join;         // POST /api/v1/join
  Handler add_peer;     // POST /api/v1/peers (Admin, under the peer limit)
  Handler rekey;        // POST /api/v1/rekey
  Handler endpoint;     // POST /api/v1/peers/{key}/endpoint (mesh, Admin or owner)
  Handler acl;          // any method /api/v1/peers/{key}/acl (Admin)
};

// The OAuth routes (GET /auth/...): socket, path with query, client address. Writes its own
// response. Empty when the configuration has no OAuth section.
using OAuthHandler =
    std::function<Result<void>(const ControlContext&, int fd, std::string_view path,
                               std::string_view client)>;

// Time limits of one connection; fixed in production, shortened by tests.
struct ConnectionLimits {
  std::chrono::milliseconds receive_timeout{10000};  // each receive call
  std::chrono::milliseconds request_deadline{10000};  // from the start of the connection thread
};

struct ControlContext {
  std::string server_id;
  std::string server_public_key;  // standard base64
  std::string billing_api;
  crypto::SecretKey private_key;
  std::string vpn_network;
  std::optional<std::string> vpn_network_v6;
  std::optional<std::string> address_v6;
  std::string server_endpoint;
  bool exit_node = false;
  std::optional<std::string> allowed_origin;
  bool mesh = false;
  uint64_t max_connections = 512;  // 0 counts as 1
  uint64_t peer_ttl_secs = 0;

  // The shared objects of the node, for the endpoint handlers. The dispatcher itself goes through
  // `peers` only, so tests can run it without a data plane (these may then be null).
  std::shared_ptr<peer::PeerTable> peer_table;
  std::shared_ptr<wireguard::Metrics> metrics;
  std::shared_ptr<wireguard::AclStore> acl_store;
  std::shared_ptr<stun::StunStatus> stun_state;
  bool allow_advertise_routes = false;  // ALLOW_ADVERTISE_ROUTES, read once at start

  std::shared_ptr<PeerOps> peers;
  // Every change of peers or access rules is committed through it before it is applied (see
  // StateWriter); without a store it commits nothing.
  std::shared_ptr<StateWriter> state = std::make_shared<StateWriter>();
  std::shared_ptr<AuditLog> audit;
  AuthSettings auth;
  std::shared_ptr<RateLimiter> rate_limiter;  // null when rate_limit_per_min is 0
  std::shared_ptr<std::atomic<uint64_t>> max_peers;

  // Reused by every join answer, which lists every peer (megabytes with thousands of peers):
  // no allocation and no fresh pages per join. Touched only under the peer table's join lock.
  struct JoinScratch {
    OutBuffer body;
    std::string part;  // the members around the peer lists
  };
  std::unique_ptr<JoinScratch> join_scratch = std::make_unique<JoinScratch>();

  Handlers handlers;
  OAuthHandler oauth;
  // Starts the remote-shutdown thread after POST /api/v1/shutdown has been answered.
  std::function<void()> start_remote_shutdown;
  ConnectionLimits limits;
};

}  // namespace vpn::control
