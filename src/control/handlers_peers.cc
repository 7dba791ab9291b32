// Add peer, rekey and endpoint update. None of them takes the join lock; each holds the state lock
// from its first look at the table to the end of its change, which is committed to the state store
// before the table changes.
#include "control/handlers_peers.h"

#include "control/bodies.h"
#include "control/handler_support.h"
#include "control/json_out.h"
#include "peer/peer_table.h"
#include "util/base64.h"
#include "wireguard/acl.h"

namespace vpn::control {

// Unlike join, this applies no peer limit and sets no name or owner on the entry.
Result<void> handle_add_peer(const ControlContext& ctx, const RouteCall& call) {
  auto req = parse_add_peer_req(call.body);
  if (!req) return answer(ctx, call, 400, error_body(kInvalidJson));
  auto key = decode_peer_key(req->public_key);
  if (!key) return answer(ctx, call, 400, error_json(key.error_text()));
  std::optional<peer::Endpoint> endpoint;
  if (req->endpoint) endpoint = peer::parse_socket_literal(*req->endpoint);  // else dropped
  std::vector<peer::V4Route> v4;
  for (const std::string& text : req->allowed_ips) {
    if (auto c = peer::parse_v4_cidr(text)) v4.push_back(peer::make_v4_route(*c));
  }
  if (ctx.peer_table) {
    auto entry = peer::make_peer_entry(ctx.private_key, *key, std::move(v4), {}, endpoint,
                                       req->persistent_keepalive.value_or(0));
    // Taken before route_holders, so that the holders named in the commit are still the ones
    // displaced when the entry is added.
    auto state_lock = ctx.state->hold();
    store::Change change;
    // Adding the entry displaces peers that hold an identical route. The store needs an explicit
    // step for each of them, or it would keep peers the table has dropped.
    for (std::string& holder : ctx.peer_table->route_holders(*entry)) {
      change.steps.push_back(store::RemovePeer{std::move(holder)});
    }
    change.steps.push_back(store::PutPeer{stored_peer(*entry)});
    if (!ctx.state->commit(change)) return answer(ctx, call, 500, error_body(kStateNotSaved));
    ctx.peer_table->add_entry(std::move(entry));
  }
  return answer(ctx, call, 201, status_body("added"));
}

// Permission is settled before the new key is decoded or the old peer's existence is reported: for
// an unknown old key a device gets 403, while an Admin with a valid new key gets 404.
Result<void> handle_rekey(const ControlContext& ctx, const RouteCall& call) {
  auto req = parse_rekey_req(call.body);
  if (!req) return answer(ctx, call, 400, error_body(kInvalidJson));
  // The old key is taken exactly as the table holds it (not trimmed).
  const std::string& old_key = req->old_public_key;
  auto state_lock = ctx.state->hold();
  bool allowed = call.identity.is_admin();
  if (!allowed && !call.identity.device_id.empty() && ctx.peer_table) {
    if (auto e = ctx.peer_table->get(old_key)) {
      // Both ids must be non-empty, otherwise a caller without a device id would match a peer
      // without an owner.
      allowed = e->owner.with([&](const peer::Owner& o) {
        return !o.device_id.empty() && o.device_id == call.identity.device_id;
      });
    }
  }
  if (!allowed) {
    audit(ctx, "rekey_forbidden", call.client, key_prefix(old_key));
    return answer(ctx, call, 403, error_body("can only rekey own peer"));
  }
  auto new_bytes = decode_peer_key(req->new_public_key);
  if (!new_bytes) return answer(ctx, call, 400, error_json(new_bytes.error_text()));
  if (!ctx.peer_table || !ctx.peer_table->get(old_key)) {
    return answer(ctx, call, 404, error_body("peer not found"));
  }
  auto old = ctx.peer_table->get(old_key);
  if (!old) return answer(ctx, call, 500, error_body("rekey failed"));
  // A new key that another peer already has: registering over it would leave that peer's routes
  // naming the re-keyed entry. Only a caller who may remove that peer gets it replaced.
  const std::string new_key = base64::encode(*new_bytes);
  store::Change change;
  bool replaces_holder = false;
  // When the key stays the same, the peer would be found here as its own holder and be removed as
  // a stranger's.
  if (new_key != old_key) {
    if (auto holder = ctx.peer_table->get(new_key)) {
      std::string holder_owner =
          holder->owner.with([](const peer::Owner& o) { return o.device_id; });
      if (!call.identity.is_admin() &&
          (holder_owner.empty() || holder_owner != call.identity.device_id)) {
        audit(ctx, "rekey_forbidden", call.client, key_prefix(old_key));
        return answer(ctx, call, 403, error_body("can only rekey own peer"));
      }
      change.steps.push_back(store::RemovePeer{new_key});
      replaces_holder = true;
    }
  }

  // The endpoint is all that is taken from the old session, so the node still knows where to reach
  // the peer. The traffic counters are not carried over.
  auto [keepalive, endpoint] = old->session.with([&](const peer::SessionState& s) {
    return std::pair{old->persistent_keepalive, s.endpoint};
  });
  auto fresh = peer::make_peer_entry(ctx.private_key, *new_bytes, old->allowed_v4, old->allowed_v6,
                                     endpoint, keepalive);
  // Nesting the old entry's lock inside the fresh one's cannot deadlock, because no other thread
  // can reach the fresh entry before it is inserted.
  fresh->name.with(
      [&](std::string& n) { n = old->name.with([](const std::string& s) { return s; }); });
  fresh->version.with(
      [&](std::string& v) { v = old->version.with([](const std::string& s) { return s; }); });
  peer::Owner owner = old->owner.with([](const peer::Owner& o) { return o; });
  fresh->owner.with([&](peer::Owner& o) { o = owner; });
  // Keeps the age limit running across a re-key: with a limit of 3600 seconds, a peer that joined
  // 3000 seconds ago has about 600 left, not a new 3600. It is set before insertion because
  // joined_at must not change once the entry is in the table.
  fresh->joined_at = old->joined_at;

  // Removal comes before the put: if old and new key are equal, the reverse order would delete the
  // record just written.
  change.steps.push_back(store::RemovePeer{old_key});
  change.steps.push_back(store::PutPeer{stored_peer(*fresh)});
  if (!ctx.state->commit(change)) return answer(ctx, call, 500, error_body(kStateNotSaved));
  if (replaces_holder) ctx.peer_table->remove_peer(new_key);
  // The same order as in the commit. The old entry leaves before the fresh one arrives, since both
  // carry the same routes and possibly the same key.
  ctx.peer_table->remove_peer(old_key);
  ctx.peer_table->insert_entry(fresh);
  state_lock.unlock();
  audit(ctx, "peer_rekeyed", call.client,
        "old=" + std::string(key_prefix(old_key)) +
            " new=" + std::string(key_prefix(req->new_public_key)));
  return answer(ctx, call, 200, status_body("rekeyed"));
}

// An endpoint that does not parse is refused with 400 here, whereas handle_add_peer drops it and
// goes on.
Result<void> handle_endpoint(const ControlContext& ctx, const RouteCall& call) {
  auto req = parse_endpoint_req(call.body);
  if (!req) return answer(ctx, call, 400, error_body(kInvalidJson));
  auto endpoint = peer::parse_socket_literal(req->endpoint);
  if (!endpoint) return answer(ctx, call, 400, error_body("invalid endpoint"));
  if (ctx.peer_table) {
    auto state_lock = ctx.state->hold();
    // For a key the table does not hold, nothing is committed, and the request is still audited
    // and answered with 200.
    if (auto e = ctx.peer_table->get(call.key)) {
      // The store takes whole peers, so the change is made on a stored copy. The live entry keeps
      // its old endpoint until the commit has succeeded.
      store::StoredPeer moved = stored_peer(*e);
      moved.endpoint = endpoint->to_text();
      if (!ctx.state->commit({{store::PutPeer{std::move(moved)}}})) {
        return answer(ctx, call, 500, error_body(kStateNotSaved));
      }
    }
    ctx.peer_table->update_endpoint(call.key, *endpoint);
  }
  audit(ctx, "endpoint_updated", call.client,
        "key=" + call.key + " endpoint=" + endpoint->to_text());
  return answer(ctx, call, 200, status_body("updated"));
}

}  // namespace vpn::control
