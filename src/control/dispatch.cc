// The route table, tried in this order (the first matching rule decides):
//   1. GET of one of the seven view paths
//   2. POST /api/v1/join, /api/v1/peers, /api/v1/rekey, mesh: /api/v1/peers/{key}/endpoint
//   3. DELETE /api/v1/peers/{key} (no path segment "acl"): peer removal
//   4. any method /api/v1/peers/{key}/acl
//   5. POST /api/v1/shutdown
//   6. 404 not found
// A known path with a wrong method is "not found"; there is no 405 at this level.
#include "control/dispatch.h"

#include "control/response.h"

namespace vpn::control {
namespace {

// Decides who may do what with an authenticated request and sends it to one handler. dispatch()
// tries its rules top to bottom: view paths go through a table, while key routes cut the raw
// segment out of the path, decode it into call.key and check the caller's rights before acting.
// Peer removal and shutdown are carried out here; both commit the change under the state hold and
// touch the live table only once that succeeds, then audit and answer.
constexpr std::string_view kPeersPrefix = "/api/v1/peers/";
constexpr std::string_view kEndpointSuffix = "/endpoint";
constexpr std::string_view kAclSuffix = "/acl";

Result<void> answer(const ControlContext& ctx, const RouteCall& call, uint16_t status,
                    std::string_view body) {
  return write_response(call.fd, status, ctx.allowed_origin, body);
}

Result<void> not_found(const ControlContext& ctx, const RouteCall& call) {
  return answer(ctx, call, 404, error_body("not found"));
}

Result<void> admin_only(const ControlContext& ctx, const RouteCall& call) {
  return answer(ctx, call, 403, error_body("admin only"));
}

void audit(const ControlContext& ctx, std::string_view event, std::string_view ip,
           std::string_view detail) {
  if (ctx.audit) ctx.audit->record(event, ip, detail);
}

Result<void> run(const Handler& handler, const ControlContext& ctx, const RouteCall& call) {
  // Calling an empty std::function would throw, so an unplugged handler is answered here.
  if (!handler) return not_found(ctx, call);
  return handler(ctx, call);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the byte as the UTF-8 form of the character with that code, not as a raw byte: 0x41 stays
// one byte, while 0xE9 becomes 0xC3 0xA9.
void append_code_point(std::string& out, uint8_t byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

// Whether one of the path's segments is "acl": a DELETE of such a path is the ACL route's or
// nobody's, never a removal. A key that merely begins with "acl" (one in 262,144 random keys) is
// removed like any other.
bool has_acl_segment(std::string_view path) {
  for (size_t at = path.find(kAclSuffix); at != std::string_view::npos;
       at = path.find(kAclSuffix, at + 1)) {
    const size_t end = at + kAclSuffix.size();
    if (end == path.size() || path[end] == '/') return true;
  }
  return false;
}

// The text between a prefix and a suffix of at least min_len characters in all, or nullopt.
std::optional<std::string_view> between(std::string_view path, std::string_view suffix,
                                        size_t min_len) {
  // min_len is the prefix length plus the suffix length: 14 + 9 = 23 for endpoint, 14 + 4 = 18 for
  // acl. It stops both from sharing one slash: "/api/v1/peers/acl" has 17 characters and matches
  // both ends, and the length 17 - 14 - 4 below would wrap around. At exactly the minimum the key
  // is empty.
  if (path.size() < min_len || !path.starts_with(kPeersPrefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  return path.substr(kPeersPrefix.size(), path.size() - kPeersPrefix.size() - suffix.size());
}

// When *matched is false, the returned success means nothing was written, and dispatch must go on.
// That is how a GET on a peer's acl path reaches the any-method rule.
Result<void> get_route(const ControlContext& ctx, const RouteCall& call, bool* matched) {
  const Handlers& h = ctx.handlers;
  struct Route {
    std::string_view path;
    const Handler* handler;
    bool admin;
    bool mesh;
  };
  const Route routes[] = {
      {"/api/v1/geo", &h.geo, false, false},
      {"/api/v1/stun", &h.stun, true, false},
      {"/api/v1/peers", &h.peers, false, false},
      {"/api/v1/metrics", &h.metrics, true, false},
      {"/api/v1/topology", &h.topology, true, false},
      {"/api/v1/mesh/peers", &h.mesh_peers, false, true},
      {"/api/v1/dns/records", &h.dns_records, false, true},
  };
  for (const Route& r : routes) {
    if (call.path != r.path) continue;
    *matched = true;
    if (r.mesh && !ctx.mesh) return not_found(ctx, call);
    if (r.admin && !call.identity.is_admin()) return admin_only(ctx, call);
    return run(*r.handler, ctx, call);
  }
  *matched = false;
  return {};
}

Result<void> remove_peer(const ControlContext& ctx, const RouteCall& call,
                         std::string_view raw_key) {
  {
    // Held across the commit and both removals, so the stored state and the live table change
    // together. The commit comes first: if it fails, the peer and its rules stay in use and the
    // caller gets a 500. An unknown key passes through the same steps and is still answered
    // "removed".
    auto state_lock = ctx.state->hold();
    store::Change change{{store::SetRules{{call.key, {}}}, store::RemovePeer{call.key}}};
    if (!ctx.state->commit(change)) return answer(ctx, call, 500, error_body(kStateNotSaved));
    if (ctx.peers) {
      ctx.peers->remove_acl(call.key);
      ctx.peers->remove_peer(call.key);
    }
  }
  audit(ctx, "peer_removed", call.client, raw_key);
  return answer(ctx, call, 200, status_body("removed"));
}

Result<void> shutdown(const ControlContext& ctx, const RouteCall& call) {
  audit(ctx, "shutdown_requested", call.client, "");
  std::vector<std::string> keys;
  {
    // The keys are listed under the same hold as the commit and the removals, so the stored change
    // names the peers then removed. Without a peer table the list is empty, which keeps the
    // removal loop from dereferencing null.
    auto state_lock = ctx.state->hold();
    if (ctx.peers) keys = ctx.peers->public_keys();
    store::Change change;
    for (const std::string& key : keys) change.steps.push_back(store::RemovePeer{key});
    if (!ctx.state->commit(change)) return answer(ctx, call, 500, error_body(kStateNotSaved));
    for (const std::string& key : keys) ctx.peers->remove_peer(key);  // access rules stay
  }
  audit(ctx, "all_peers_removed", call.client, "count=" + std::to_string(keys.size()));
  (void)answer(ctx, call, 200, status_body("shutting_down"));
  // The result of writing the answer is ignored above, so a client that hung up does not prevent
  // the shutdown. A failed commit returns earlier and never gets here.
  if (ctx.start_remote_shutdown) ctx.start_remote_shutdown();
  return {};
}

}  // namespace

std::string decode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) break;  // fewer than two characters left: the rest is dropped
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. A base64 key must send its plus signs this way,
      // since a bare one becomes a space and the key no longer matches.
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) append_code_point(out, static_cast<uint8_t>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      append_code_point(out, static_cast<uint8_t>(c));
    }
  }
  return out;
}

bool is_admin_or_owner(const ControlContext& ctx, const AuthIdentity& who, const std::string& key) {
  if (who.is_admin()) return true;
  // An empty device id must not get past this point, because a peer without an owner also reports
  // "". An unknown peer yields nullopt below, so a device is refused for it.
  if (who.device_id.empty() || !ctx.peers) return false;
  auto owner = ctx.peers->owner_device_id(key);
  return owner && !owner->empty() && *owner == who.device_id;
}

Result<void> dispatch(const ControlContext& ctx, RouteCall call) {
  const std::string_view method = call.method;
  const std::string_view path = call.path;
  const Handlers& h = ctx.handlers;

  if (method == "GET") {
    bool matched = false;
    auto r = get_route(ctx, call, &matched);
    if (matched) return r;
  }

  if (method == "POST") {
    if (path == "/api/v1/join") return run(h.join, ctx, call);
    if (path == "/api/v1/peers") {
      if (!call.identity.is_admin()) return admin_only(ctx, call);
      uint64_t limit = ctx.max_peers ? ctx.max_peers->load(std::memory_order_relaxed) : UINT64_MAX;
      uint64_t count = ctx.peers ? ctx.peers->count() : 0;
      if (count >= limit) {
        audit(ctx, "max_peers_reached", call.client, "");
        return answer(ctx, call, 403, error_body("max peers reached"));
      }
      return run(h.add_peer, ctx, call);
    }
    if (path == "/api/v1/rekey") return run(h.rekey, ctx, call);
    if (ctx.mesh) {
      if (auto raw = between(path, kEndpointSuffix, 23)) {
        call.key = decode_segment(*raw);
        if (!is_admin_or_owner(ctx, call.identity, call.key)) {
          audit(ctx, "endpoint_forbidden", call.client, call.key);
          return answer(ctx, call, 403, error_body("can only update own endpoint"));
        }
        return run(h.endpoint, ctx, call);
      }
    }
  }

  if (method == "DELETE" && path.size() >= kPeersPrefix.size() && path.starts_with(kPeersPrefix) &&
      !has_acl_segment(path)) {
    std::string_view raw = path.substr(kPeersPrefix.size());
    call.key = decode_segment(raw);
    if (!is_admin_or_owner(ctx, call.identity, call.key)) {
      return answer(ctx, call, 403, error_body("can only remove own peer"));
    }
    return remove_peer(ctx, call, raw);
  }

  if (auto raw = between(path, kAclSuffix, 18)) {
    if (!call.identity.is_admin()) return admin_only(ctx, call);
    call.key = decode_segment(*raw);
    return run(h.acl, ctx, call);
  }

  if (method == "POST" && path == "/api/v1/shutdown") {
    if (!call.identity.is_admin()) return admin_only(ctx, call);
    return shutdown(ctx, call);
  }

  return not_found(ctx, call);
}

}  // namespace vpn::control
