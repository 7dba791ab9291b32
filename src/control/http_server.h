// The control server: listener with its loopback fallback, accept loop with the connection limit,
// and one thread per connection that reads one request within its limits and answers it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "control/context.h"
#include "util/crypto.h"
#include "util/fd.h"
#include "util/result.h"

namespace vpn::control {

// What the server assembly hands over. Handlers and the OAuth handler come from the modules that
// own those endpoints; a remote-shutdown starter left empty uses the built-in one.
struct ControlParams {
  config::ControlConfig control;
  bool mesh = false;
  bool exit_node = false;
  std::string vpn_network;
  std::optional<std::string> vpn_network_v6;
  std::optional<std::string> address_v6;
  std::string server_endpoint;
  crypto::SecretKey private_key;
  std::shared_ptr<peer::PeerTable> peer_table;
  std::shared_ptr<wireguard::Metrics> metrics;
  std::shared_ptr<wireguard::AclStore> acl_store;
  std::shared_ptr<stun::StunStatus> stun_state;
  std::shared_ptr<PeerOps> peers;  // over peer_table and acl_store; see make_peer_ops
  std::shared_ptr<store::StateStore> state_store;  // null: the state lives in memory only
  Handlers handlers;
  OAuthHandler oauth;
  std::shared_ptr<OAuthTokenStore> oauth_tokens;  // with `oauth`
  std::function<void()> start_remote_shutdown;
  // Called once with the built context before the first connection is accepted: the node's
  // settings from the environment and its background threads (expiry, rotation, limit refresh).
  std::function<void(ControlContext&)> on_context;
};

// Runs the control server on the calling thread: binds (with fallback), publishes the port, logs,
// builds the context and serves forever. Ends the process on "failed to bind control server" and
// "failed to spawn thread". The assembly calls it on a detached thread of its own.
[[noreturn]] void run_control_server(ControlParams params);

// The port the control server bound, published once; 0 before that or when unreadable.
uint16_t control_port();

// Where a client on this host reaches the control server: the bound address, a wildcard address
// replaced by the loopback address of its family. Published with the port; nullopt before.
std::optional<sockaddr_storage> control_connect_address();
// Publishes the address of a listening socket (run_control_server does; tests call it).
void publish_control_address(int listener_fd);

// Binds "host:port" (resolving it; first address that binds wins). The error is the resolver's
// or the last bind's text.
Result<UniqueFd> bind_listener(const std::string& listen);

// The bound port of a listening socket, 0 when it cannot be read.
uint16_t bound_port(int fd);

// Builds the shared context from the parameters (start steps 2, 3 and 7). Logs the verification
// line when device tokens are checked with the billing service.
std::shared_ptr<ControlContext> build_context(ControlParams params);

// The accept loop and its connections. Connection threads are detached and share this object.
class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  ControlServer(std::shared_ptr<const ControlContext> ctx, UniqueFd listener)
      : ctx_(std::move(ctx)), listener_(std::move(listener)) {}

  // Accepts until stop(); accept errors are ignored.
  void serve();
  // Wakes the accept loop and makes it return (tests; production never stops).
  void stop();

  uint64_t live_connections() const { return live_.load(std::memory_order_relaxed); }
  int listener_fd() const { return listener_.get(); }

 private:
  void serve_connection(UniqueFd conn);

  std::shared_ptr<const ControlContext> ctx_;
  UniqueFd listener_;
  std::atomic<uint64_t> live_{0};
  std::atomic<bool> stopping_{false};
};

// Reads, checks and routes one request on a connected socket (the connection thread's work
// between its start and the fixed 500 fallback). `start` is when the thread began.
Result<void> handle_connection(const ControlContext& ctx, int fd,
                               std::chrono::steady_clock::time_point start);

}  // namespace vpn::control
