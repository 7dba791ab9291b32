// The join path, in order: body, device id, key, caller's ownership, join lock, peer limit, state
// lock, name collisions, then either re-registration of a known key or a new peer (address, IPv6
// address, advertised routes, fields), committed as one change before the table changes, and the
// answer written while the join lock is held.
#include "control/handlers_join.h"

#include <mutex>
#include <vector>

#include "control/bodies.h"
#include "control/handler_support.h"
#include "control/handlers_status.h"
#include "control/json_out.h"
#include "peer/peer_table.h"
#include "util/base64.h"

namespace vpn::control {
namespace {

struct Answer {
  std::string address;  // "a.b.c.d/32"
  std::optional<std::string> address_v6;
  std::optional<std::string> device_id;
  bool new_peer = false;  // mesh_peers are answered only for a new peer, and leave it out:
  // compared by address, exact because holding it keeps another entry from being made there
  peer::PeerTable::EntryPtr new_entry;
};

// Writes the answer into the context's join buffer (the caller holds the join lock).
std::string_view join_answer(const ControlContext& ctx, const Answer& a) {
  const peer::PeerTable& table = *ctx.peer_table;
  OutBuffer& body = ctx.join_scratch->body;
  std::string& part = ctx.join_scratch->part;
  body.clear();
  // The peer lists are written straight into the body; JsonOut writes the members around them.
  part.clear();
  JsonOut out(part);
  out.begin_object().key("address").string(a.address);
  if (a.address_v6) out.key("address_v6").string(*a.address_v6);
  out.key("peers").raw_value();  // the array itself goes straight into the body
  body.append(part);
  write_info_list(body, table);
  part.clear();
  out.key("server_public_key").string(ctx.server_public_key);
  out.key("vpn_network").string(ctx.vpn_network);
  if (ctx.vpn_network_v6) out.key("vpn_network_v6").string(*ctx.vpn_network_v6);
  out.key("exit_node").boolean(ctx.exit_node);
  out.key("server_endpoint").string(ctx.server_endpoint);
  if (ctx.mesh) out.key("mesh").boolean(true);
  if (ctx.mesh && a.new_peer) {
    out.key("mesh_peers").raw_value();
    body.append(part);
    write_mesh_list(body, table, a.new_entry.get());  // every other peer
    part.clear();
  }
  if (a.device_id) out.key("device_id").string(*a.device_id);
  out.end_object();
  body.append(part);
  return body.view();
}

bool may_replace(const AuthIdentity& who, const std::string& owner_device_id) {
  return who.is_admin() || (!owner_device_id.empty() && owner_device_id == who.device_id);
}

std::string owner_id(const peer::PeerEntry& e) {
  return e.owner.with([](const peer::Owner& o) { return o.device_id; });
}

void set_fields(peer::PeerEntry& e, const JoinReq& req, const peer::Owner& owner) {
  e.name.with([&](std::string& n) { n = req.name; });
  e.version.with([&](std::string& v) { v = req.version; });
  e.owner.with([&](peer::Owner& o) { o = owner; });
}

// The IPv4 routes a new peer advertises, after the ALLOW_ADVERTISE_ROUTES gate and the /0 refusal.
void advertised_routes(const ControlContext& ctx, const RouteCall& call, const JoinReq& req,
                       std::vector<peer::V4Route>& v4) {
  if (req.advertise_routes.empty()) return;
  if (!ctx.allow_advertise_routes) {
    audit(ctx, "advertise_routes_blocked", call.client,
          "name=" + req.name + " routes=" + route_list_text(req.advertise_routes));
    return;
  }
  for (const std::string& text : req.advertise_routes) {
    auto cidr = peer::parse_v4_cidr(text);
    if (!cidr) continue;
    if (cidr->prefix == 0) {
      audit(ctx, "advertise_zero_prefix_blocked", call.client, "route=" + text);
      continue;
    }
    v4.push_back(peer::make_v4_route(*cidr));
  }
}

// The peers whose name collides with the request's and that the caller may replace (never the
// key itself).
std::vector<peer::PeerTable::EntryPtr> colliding_peers(const peer::PeerTable& table,
                                                       const RouteCall& call, const JoinReq& req,
                                                       const std::string& key) {
  std::vector<std::string> keys;
  if (!req.name.empty()) {
    const uint64_t digest = peer::text_digest(req.name);
    table.for_each_listed([&](const peer::PeerEntry& e) {
      // A different digest means a different name (it is stored after each rename, under the
      // name lock); on a match the name itself decides. Then the owner, each lock briefly.
      if (e.name_digest.load(std::memory_order_acquire) != digest) return;
      bool same = e.name.with([&](const std::string& n) { return n == req.name; });
      if (same && e.key != key && may_replace(call.identity, owner_id(e))) keys.push_back(e.key);
    });
  }
  std::vector<peer::PeerTable::EntryPtr> out;
  for (const std::string& k : keys) {
    if (auto e = table.get(k)) out.push_back(std::move(e));
  }
  return out;
}

// After the commit: the colliding peers go (their access rules stay).
void remove_colliding(const ControlContext& ctx, const RouteCall& call, const JoinReq& req,
                      const std::vector<peer::PeerTable::EntryPtr>& stale) {
  for (const auto& e : stale) {
    audit(ctx, "peer_replaced_on_name_collision", call.client,
          "name=" + req.name + " old=" + std::string(key_prefix(e->key)));
    ctx.peer_table->remove_peer(e->key);
  }
}

Result<void> not_saved(const ControlContext& ctx, const RouteCall& call) {
  return answer(ctx, call, 500, error_body(kStateNotSaved));
}

Result<void> join_locked(const ControlContext& ctx, const RouteCall& call, const JoinReq& req,
                         const crypto::Bytes32& key_bytes, const std::string& key,
                         const peer::Owner& owner, std::optional<std::string> device_id) {
  peer::PeerTable& table = *ctx.peer_table;
  const uint64_t limit =
      ctx.max_peers ? ctx.max_peers->load(std::memory_order_relaxed) : UINT64_MAX;
  if (!table.get(key) && table.count() >= limit) {
    audit(ctx, "max_peers_reached", call.client, "");
    return answer(ctx, call, 403, error_body("max peers reached"));
  }

  // Everything below is committed as one change before memory is touched.
  auto state_lock = ctx.state->hold();
  const std::vector<peer::PeerTable::EntryPtr> stale = colliding_peers(table, call, req, key);
  store::Change change;
  for (const auto& e : stale) change.steps.push_back(store::RemovePeer{e->key});
  // Refusals after the name collisions still remove the colliding peers.
  auto refuse = [&](uint16_t status, std::string_view error) -> Result<void> {
    if (!ctx.state->commit(change)) return not_saved(ctx, call);
    remove_colliding(ctx, call, req, stale);
    state_lock.unlock();
    return answer(ctx, call, status, error_body(error));
  };

  Answer a;
  a.device_id = std::move(device_id);
  if (auto existing = table.get(key)) {
    if (!may_replace(call.identity, owner_id(*existing))) {
      audit(ctx, "join_forbidden", call.client, key_prefix(req.public_key));
      return refuse(403, "public key owned by another device");
    }
    store::StoredPeer updated = stored_peer(*existing);
    updated.name = req.name;
    updated.version = req.version;
    updated.owner_device_id = owner.device_id;
    updated.owner_expires_at = owner.expires_at;
    change.steps.push_back(store::PutPeer{std::move(updated)});
    if (!ctx.state->commit(change)) return not_saved(ctx, call);
    remove_colliding(ctx, call, req, stale);
    set_fields(*existing, req, owner);
    state_lock.unlock();
    if (!existing->allowed_v4.empty() && existing->allowed_v4.front().prefix == 32) {
      const uint32_t host = existing->allowed_v4.front().network;
      a.address = peer::v4_text(host) + "/32";
      if (ctx.address_v6) a.address_v6 = peer::derive_v6_address(*ctx.address_v6, host);
    } else if (!existing->allowed_v4.empty()) {
      // A peer added by an Admin or configured with a network as its first entry has no host
      // address to give; the entry is answered as it stands.
      a.address = peer::route_text(existing->allowed_v4.front());
    }
    return answer(ctx, call, 200, join_answer(ctx, a));
  }

  // The colliding peers' host addresses are free once they are gone.
  std::vector<uint32_t> freed;
  for (const auto& e : stale) {
    for (const auto& r : e->allowed_v4) {
      if (r.prefix == 32) freed.push_back(r.network);
    }
  }
  auto host = peer::allocate_address(ctx.vpn_network, table, freed);
  if (!host) {
    audit(ctx, "address_pool_exhausted", call.client, ctx.vpn_network);
    return refuse(503, "address pool exhausted");
  }
  a.address = peer::v4_text(*host) + "/32";
  auto cidr = peer::parse_v4_cidr(a.address);
  if (!cidr) return refuse(500, "address allocation failed");
  std::vector<peer::V4Route> v4{peer::make_v4_route(*cidr)};
  std::vector<peer::V6Route> v6;
  if (ctx.address_v6) {
    std::string derived = peer::derive_v6_address(*ctx.address_v6, *host);
    if (auto c6 = peer::parse_v6_cidr(derived)) {
      // The device owns its one address: recorded as a host route, so that the next device's
      // address (inside the same network) is not routed to it. The answer keeps the node's
      // prefix, which the device puts on its interface.
      v6.push_back(peer::V6Route{c6->address, 128});
      a.address_v6 = std::move(derived);
    }
  }
  advertised_routes(ctx, call, req, v4);

  auto entry = peer::make_peer_entry(ctx.private_key, key_bytes, std::move(v4), std::move(v6),
                                     std::nullopt, 25);
  set_fields(*entry, req, owner);
  // The holders of an identical route are removed with it (the colliding peers are already).
  for (std::string& holder : table.route_holders(*entry)) {
    change.steps.push_back(store::RemovePeer{std::move(holder)});
  }
  change.steps.push_back(store::PutPeer{stored_peer(*entry)});
  if (!ctx.state->commit(change)) return not_saved(ctx, call);
  remove_colliding(ctx, call, req, stale);
  table.add_entry(entry);
  state_lock.unlock();
  a.new_entry = std::move(entry);
  audit(ctx, "peer_joined", call.client,
        "name=" + req.name + " addr=" + a.address +
            " key=" + std::string(key_prefix(req.public_key)));
  a.new_peer = true;
  return answer(ctx, call, 200, join_answer(ctx, a));
}

}  // namespace

std::string derive_device_id(const crypto::SecretKey& private_key, std::string_view fingerprint) {
  static constexpr char kHex[] = "0123456789abcdef";
  crypto::Bytes32 mac = crypto::hmac_sha256(private_key.bytes(), crypto::as_bytes(fingerprint));
  std::string id = "dev-";
  for (size_t i = 0; i < 16; ++i) {
    id.push_back(kHex[mac[i] >> 4]);
    id.push_back(kHex[mac[i] & 0xF]);
  }
  return id;
}

std::string route_list_text(const std::vector<std::string>& routes) {
  std::string out = "[";
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i != 0) out += ", ";
    out.push_back('"');
    for (unsigned char c : routes[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u{";
            if (c >= 0x10) out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            out += "}";
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    out.push_back('"');
  }
  return out + "]";
}

Result<void> handle_join(const ControlContext& ctx, const RouteCall& call) {
  auto req = parse_join_req(call.body);
  if (!req) return answer(ctx, call, 400, error_body(kInvalidJson));

  std::optional<std::string> device_id;
  if (req->device_id && !req->device_id->empty()) {
    device_id = *req->device_id;
  } else if (!req->fingerprint.empty()) {
    device_id = derive_device_id(ctx.private_key, req->fingerprint);
    audit(ctx, "device_id_generated", call.client, *device_id);
  }

  auto key_bytes = decode_peer_key(req->public_key);
  if (!key_bytes) return answer(ctx, call, 400, error_json(key_bytes.error_text()));
  const std::string key = base64::encode(*key_bytes);

  peer::Owner owner;
  if (!call.identity.is_admin()) owner = {call.identity.device_id, call.identity.expires_at};

  if (!ctx.peer_table) return answer(ctx, call, 500, error_body("address allocation failed"));
  std::lock_guard join(ctx.peer_table->join_lock());
  return join_locked(ctx, call, *req, *key_bytes, key, owner, std::move(device_id));
}

}  // namespace vpn::control
