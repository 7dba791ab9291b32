// ACL GET lists the IPv4 rules as {"cidr","allow"}; PUT replaces the whole list in one insertion
// (the data plane sees the old or the new list, never a mixture); DELETE clears both families.
#include "control/handlers_acl.h"

#include <bit>

#include "control/bodies.h"
#include "control/handler_support.h"
#include "control/json_out.h"
#include "peer/peer_table.h"
#include "wireguard/acl.h"

namespace vpn::control {
namespace {

Result<void> acl_get(const ControlContext& ctx, const RouteCall& call) {
  std::vector<wireguard::AclRuleV4> rules;
  if (ctx.acl_store) {
    ctx.acl_store->rules_v4.visit(call.key,
                                  [&](const std::vector<wireguard::AclRuleV4>& r) { rules = r; });
  }
  std::string body;
  JsonOut out(body);
  out.begin_object().key("rules").begin_array();
  for (const auto& r : rules) {
    out.begin_object()
        .key("cidr")
        .string(peer::v4_text(r.network) + "/" + std::to_string(std::popcount(r.mask)))
        .key("allow")
        .boolean(r.allow)
        .end_object();
  }
  out.end_array().end_object();
  return answer(ctx, call, 200, body);
}

Result<void> acl_put(const ControlContext& ctx, const RouteCall& call) {
  auto req = parse_acl_req(call.body);
  if (!req) return answer(ctx, call, 400, error_body(kInvalidJson));
  std::vector<wireguard::AclRuleV4> rules;
  rules.reserve(req->rules.size());
  for (const AclRuleReq& r : req->rules) {
    auto cidr = peer::parse_v4_cidr(r.cidr);
    if (!cidr) return answer(ctx, call, 400, error_body("invalid cidr"));
    rules.push_back({cidr->address & cidr->mask, cidr->mask, r.allow});
  }
  if (ctx.acl_store) ctx.acl_store->rules_v4.insert(call.key, std::move(rules));
  audit(ctx, "acl_set", call.client, call.key);
  return answer(ctx, call, 200, status_body("updated"));
}

Result<void> acl_delete(const ControlContext& ctx, const RouteCall& call) {
  if (ctx.acl_store) ctx.acl_store->clear_peer(call.key);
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
