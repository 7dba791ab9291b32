// ACL GET lists the IPv4 rules, then the IPv6 rules, as {"cidr","allow"}; PUT replaces both lists
// (each family's in one insertion: the data plane sees a family's old or new list, never a
// mixture); DELETE clears both families. IPv4 rules decide IPv4 traffic only, IPv6 rules IPv6.
// PUT and DELETE commit the new lists to the state store before they take effect.
#include "control/handlers_acl.h"

#include "control/bodies.h"
#include "control/handler_support.h"
#include "control/json_out.h"
#include "peer/peer_table.h"
#include "wireguard/acl.h"

namespace vpn::control {
namespace {

// Copies both lists out in the visit callbacks and builds the JSON afterwards from the copies.
// Without a store, both lists stay empty and the answer is {"rules":[]}.
Result<void> acl_get(const ControlContext& ctx, const RouteCall& call) {
  std::vector<wireguard::AclRuleV4> rules;
  std::vector<wireguard::AclRuleV6> rules6;
  if (ctx.acl_store) {
    ctx.acl_store->rules_v4.visit(call.key,
                                  [&](const std::vector<wireguard::AclRuleV4>& r) { rules = r; });
    ctx.acl_store->rules_v6.visit(call.key,
                                  [&](const std::vector<wireguard::AclRuleV6>& r) { rules6 = r; });
  }
  std::string body;
  JsonOut out(body);
  out.begin_object().key("rules").begin_array();
  // stored_rules also produces what PUT commits, so a client reads its rules in the form the state
  // store received.
  for (const store::StoredRule& r : stored_rules(call.key, rules, rules6).rules) {
    out.begin_object().key("cidr").string(r.cidr).key("allow").boolean(r.allow).end_object();
  }
  out.end_array().end_object();
  return answer(ctx, call, 200, body);
}

// Everything is parsed before the lock is taken: one bad cidr refuses the whole request and the
// peer's current rules stay in force.
Result<void> acl_put(const ControlContext& ctx, const RouteCall& call) {
  auto req = parse_acl_req(call.body);
  if (!req) return answer(ctx, call, 400, error_body(kInvalidJson));
  std::vector<store::StoredRule> texts;
  for (const AclRuleReq& r : req->rules) texts.push_back({r.cidr, r.allow});
  std::vector<wireguard::AclRuleV4> rules;
  std::vector<wireguard::AclRuleV6> rules6;
  if (!parse_rules(texts, rules, rules6)) return answer(ctx, call, 400, error_body("invalid cidr"));
  {
    // Held across commit and insertion, so that two concurrent PUTs reach the store and memory in
    // the same order. On success the scope ends before the audit record and the answer.
    auto state_lock = ctx.state->hold();
    if (!ctx.state->commit({{store::SetRules{stored_rules(call.key, rules, rules6)}}})) {
      return answer(ctx, call, 500, error_body(kStateNotSaved));
    }
    if (ctx.acl_store) {
      // The lists may be moved from only now, because stored_rules read them for the commit. IPv6
      // goes in first while acl_get reads IPv4 first, so a GET that finds the new IPv4 list does
      // not pair it with the older IPv6 one.
      ctx.acl_store->rules_v6.insert(call.key, std::move(rules6));
      ctx.acl_store->rules_v4.insert(call.key, std::move(rules));
    }
  }
  audit(ctx, "acl_set", call.client, call.key);
  return answer(ctx, call, 200, status_body("updated"));
}

Result<void> acl_delete(const ControlContext& ctx, const RouteCall& call) {
  {
    auto state_lock = ctx.state->hold();
    // An empty rule list is how the store is told that the peer has none; peer expiry uses the
    // same step.
    if (!ctx.state->commit({{store::SetRules{{call.key, {}}}}})) {
      return answer(ctx, call, 500, error_body(kStateNotSaved));
    }
    if (ctx.acl_store) ctx.acl_store->clear_peer(call.key);
  }
  audit(ctx, "acl_cleared", call.client, call.key);
  return answer(ctx, call, 200, status_body("cleared"));
}

}  // namespace

Result<void> handle_acl(const ControlContext& ctx, const RouteCall& call) {
  if (call.method == "GET") return acl_get(ctx, call);
  if (call.method == "PUT") return acl_put(ctx, call);
  if (call.method == "DELETE") return acl_delete(ctx, call);
  return answer(ctx, call, 405, error_body("method not allowed"));
}

Result<void> handle_dns_records(const ControlContext& ctx, const RouteCall& call) {
  std::vector<peer::PeerTable::EntryPtr> entries;
  if (ctx.peer_table) ctx.peer_table->snapshot(entries);
  std::string body;
  JsonOut out(body);
  out.begin_object().key("records").begin_array();
  for (const auto& e : entries) {
    std::string name = e->name.with([](const std::string& n) { return n; });
    if (name.empty() || e->allowed_v4.empty()) continue;
    out.begin_object()
        .key("hostname")
        .string(name)
        .key("ip")
        .string(peer::v4_text(e->allowed_v4.front().network))
        .end_object();
  }
  out.end_array().end_object();
  return answer(ctx, call, 200, body);
}

}  // namespace vpn::control
