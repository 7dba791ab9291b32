// Start of the node's control API: route handlers, shared objects, background threads, then the
// control server's own start path (bind, port, log line, accept loop).
#include "control/node_api.h"

#include "control/entry.h"
#include "control/expiry.h"
#include "control/handlers_acl.h"
#include "control/handlers_join.h"
#include "control/handlers_peers.h"
#include "control/handlers_status.h"
#include "control/http_server.h"
#include "control/token_rotation.h"
#include "oauth/oauth.h"
#include "util/env.h"
#include "util/log.h"
#include "util/thread.h"

namespace vpn::control {
// Wires a node's settings and shared objects into the control server. run_node_control_server
// copies the node's parameters into the server's own structure, binds the route handlers and
// leaves a callback that passes the server's context to attach_node. That step sets the
// route-advertising switch and starts the background workers, each of which owns its job object
// but shares state such as the peer table or the peer limit with the context.
Handlers node_handlers() {
  Handlers h;
  h.geo = handle_geo;
  h.stun = handle_stun;
  h.peers = handle_peer_list;
  h.metrics = handle_metrics;
  h.topology = handle_topology;
  h.mesh_peers = handle_mesh_peers;
  h.dns_records = handle_dns_records;
  h.join = handle_join;
  h.add_peer = handle_add_peer;
  h.rekey = handle_rekey;
  h.endpoint = handle_endpoint;
  h.acl = handle_acl;
  return h;
}

bool advertise_routes_allowed(const std::optional<std::string>& env_value) {
  if (!env_value) return false;
  if (*env_value == "1") return true;
  // Only a four-character value can still match, so other lengths are refused before the copy is
  // made.
  if (env_value->size() != 4) return false;
  std::string lower;
  // Folds just A to Z by hand, so the result does not depend on the locale.
  for (char c : *env_value) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return lower == "true";
}

void attach_node(ControlContext& ctx, const lib::ControlParams& node) {
  ctx.allow_advertise_routes = advertise_routes_allowed(env_get("ALLOW_ADVERTISE_ROUTES"));

  const config::ControlConfig& c = node.control;
  // Without a peer table there is nothing to expire and no worker is started.
  if (ctx.peer_table) {
    PeerExpiry expiry(ctx.peer_table, ctx.acl_store, c.peer_ttl_hours * 3600, ctx.audit,
                      ctx.state);
    // The job is moved into the closure because the thread outlives this function; mutable lets
    // the closure move it on into the loop.
    spawn_or_die([expiry = std::move(expiry)]() mutable { run_peer_expiry(std::move(expiry)); });
  }
  if (c.token_rotate_hours > 0) {
    TokenRotation rotation(ctx.auth.auth_token, c.token_file, ctx.audit);
    // Hours become seconds, so 24 gives a period of 86400.
    auto period = std::chrono::seconds(c.token_rotate_hours * 3600);
    spawn_or_die([rotation = std::move(rotation), period]() mutable {
      run_token_rotation(std::move(rotation), period);
    });
  }
  const std::string billing = c.billing_api.value_or("");
  const std::string server_id = c.server_id.value_or("");
  // Unset and empty settings were merged into empty strings above, so either one leaves the limit
  // refresh off.
  if (!billing.empty() && !server_id.empty()) {
    // Passes both the shared limit and its value at this moment.
    PeerLimitRefresh refresh(billing, server_id, ctx.max_peers, ctx.max_peers->load());
    spawn_or_die([refresh = std::move(refresh)]() mutable {
      run_peer_limit_refresh(std::move(refresh));
    });
  }
}

void run_node_control_server(lib::ControlParams node) {
  ControlParams p;
  p.control = node.control;
  p.mesh = node.mesh;
  p.exit_node = node.exit_node;
  p.vpn_network = node.vpn_network;
  p.vpn_network_v6 = node.vpn_network_v6;
  p.address_v6 = node.address_v6;
  p.server_endpoint = node.server_endpoint;
  p.private_key = node.private_key;
  p.peers = make_peer_ops(node.peer_table, node.acl);
  p.state_store = node.state_store;
  p.peer_table = node.peer_table;
  p.metrics = node.metrics;
  p.acl_store = node.acl;
  p.stun_state = node.stun_status;
  p.handlers = node_handlers();
  if (node.control.oauth) {
    // The server parameters and the login object must hold the same store; separate ones would
    // share no tokens.
    p.oauth_tokens = std::make_shared<OAuthTokenStore>();
    p.oauth = oauth::make_oauth_handler(
        std::make_shared<oauth::OAuthLogin>(*node.control.oauth, p.oauth_tokens));
  }
  // Moves node into the callback, so this must stay after the last read of its fields above. The
  // callback then owns the settings for as long as the server keeps it.
  p.on_context = [node = std::move(node)](ControlContext& ctx) { attach_node(ctx, node); };
  run_control_server(std::move(p));
}

}  // namespace vpn::control
