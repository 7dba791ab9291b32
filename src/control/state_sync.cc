// The state writer, the conversions between entries/rules and their stored forms, and the restore
// at start.
#include "control/state_sync.h"

#include <bit>

#include "control/audit.h"
#include "control/handler_support.h"
#include "util/base64.h"
#include "util/log.h"

namespace vpn::control {
namespace {

// Converts peers and access rules between their in-memory and stored forms, commits changes to the
// store and rebuilds memory from it at start. restore_state loads the store, turns peers into
// entries with make_entry and rule lists into IPv4 and IPv6 rules with parse_rules, and gathers
// what it rejects into one change applied last. The table must hold the configured peers
// beforehand, since conflicts are judged against its content. stored_peer and stored_rules go the
// other way.
peer::Ip6 v6_mask(uint8_t prefix) {
  peer::Ip6 ones;
  ones.fill(0xff);
  return peer::v6_masked(ones, prefix);
}

// Counting set bits gives the prefix length only for a mask whose ones are contiguous, as v6_mask
// builds them: a /64 has eight 0xff bytes, 8 * 8 = 64.
unsigned prefix_of(const peer::Ip6& mask) {
  unsigned bits = 0;
  for (uint8_t b : mask) bits += static_cast<unsigned>(std::popcount(b));
  return bits;
}

// The entry a stored peer describes, with a fresh session; null when a field cannot be read.
peer::PeerTable::EntryPtr make_entry(const store::StoredPeer& sp,
                                     const crypto::SecretKey& server_private) {
  auto key = decode_peer_key(sp.key);
  // Only the spelling that encode gives for the decoded bytes passes, so one key cannot enter
  // under two texts. The table is searched by this text.
  if (!key || base64::encode(*key) != sp.key) return nullptr;
  std::vector<peer::V4Route> v4;
  for (const std::string& text : sp.allowed_v4) {
    auto c = peer::parse_v4_cidr(text);
    // One unreadable route rejects the whole peer, so a peer is not restored with fewer routes
    // than it had.
    if (!c) return nullptr;
    v4.push_back(peer::make_v4_route(*c));
  }
  std::vector<peer::V6Route> v6;
  for (const std::string& text : sp.allowed_v6) {
    auto c = peer::parse_v6_cidr(text);
    if (!c) return nullptr;
    v6.push_back(peer::V6Route{c->address, c->prefix});
  }
  std::optional<peer::Endpoint> endpoint;
  // A missing endpoint is normal and leaves the optional empty; a text that is present but does
  // not parse rejects the peer.
  if (sp.endpoint) {
    endpoint = peer::parse_socket_literal(*sp.endpoint);
    if (!endpoint) return nullptr;
  }
  auto e = peer::make_peer_entry(server_private, *key, std::move(v4), std::move(v6), endpoint,
                                 sp.keepalive);
  // These fields are not arguments of make_peer_entry, so they are filled in here, before
  // restore_state puts the entry into the table.
  e->joined_at = sp.joined_at;
  e->name.with([&](std::string& n) { n = sp.name; });
  e->version.with([&](std::string& v) { v = sp.version; });
  e->owner.with([&](peer::Owner& o) { o = {sp.owner_device_id, sp.owner_expires_at}; });
  return e;
}

}  // namespace

Result<void> StateWriter::commit(const store::Change& change) const {
  if (!store_) return {};
  auto r = store_->apply(change);
  if (!r) log_line("[vpn-control] state_db write failed: " + r.error_text());
  return r;
}

store::StoredPeer stored_peer(const peer::PeerEntry& e) {
  store::StoredPeer sp;
  sp.key = e.key;
  for (const auto& r : e.allowed_v4) sp.allowed_v4.push_back(peer::route_text(r));
  for (const auto& r : e.allowed_v6) sp.allowed_v6.push_back(peer::route_text(r));
  // Each with call copies its field out separately, so the fields describe one moment only while
  // the caller keeps other writers out.
  auto endpoint = e.views.with([](const peer::PeerViews& v) { return v.endpoint; });
  if (endpoint) sp.endpoint = endpoint->to_text();
  sp.keepalive = e.persistent_keepalive;
  sp.joined_at = e.joined_at;
  sp.name = e.name.with([](const std::string& n) { return n; });
  sp.version = e.version.with([](const std::string& v) { return v; });
  peer::Owner owner = e.owner.with([](const peer::Owner& o) { return o; });
  sp.owner_device_id = std::move(owner.device_id);
  sp.owner_expires_at = owner.expires_at;
  return sp;
}

store::StoredRules stored_rules(const std::string& key,
                                const std::vector<wireguard::AclRuleV4>& v4,
                                const std::vector<wireguard::AclRuleV6>& v6) {
  store::StoredRules out{key, {}};
  for (const auto& r : v4) {
    out.rules.push_back(
        {peer::v4_text(r.network) + "/" + std::to_string(std::popcount(r.mask)), r.allow});
  }
  for (const auto& r : v6) {
    out.rules.push_back({peer::v6_text(r.network) + "/" + std::to_string(prefix_of(r.mask)), r.allow});
  }
  return out;
}

// Appends to v4 and v6 and stops at the first bad text. After false they may already hold the
// rules before it, so the caller must discard them; restore_state uses fresh vectors for each
// list.
bool parse_rules(const std::vector<store::StoredRule>& texts, std::vector<wireguard::AclRuleV4>& v4,
                 std::vector<wireguard::AclRuleV6>& v6) {
  for (const store::StoredRule& r : texts) {
    if (auto cidr = peer::parse_v4_cidr(r.cidr)) {
      v4.push_back({cidr->address & cidr->mask, cidr->mask, r.allow});
    } else if (auto c6 = peer::parse_v6_cidr(r.cidr)) {
      v6.push_back({peer::v6_masked(c6->address, c6->prefix), v6_mask(c6->prefix), r.allow});
    } else {
      return false;
    }
  }
  return true;
}

Result<Restored> restore_state(store::StateStore& store, peer::PeerTable& table,
                               wireguard::AclStore& acl, const crypto::SecretKey& server_private) {
  auto state = store.load();
  if (!state) return state.error();
  Restored done;
  store::Change dropped;
  // Logs at once but only queues the removal; the store is not changed until the apply at the end.
  auto drop = [&](const std::string& key, std::string_view why) {
    log_line("[vpn] state_db: stored peer " + std::string(key_prefix(key)) + " " +
             std::string(why) + "; dropped from the store");
    dropped.steps.push_back(store::RemovePeer{key});
  };
  for (const store::StoredPeer& sp : state->peers) {
    if (table.get(sp.key)) {
      drop(sp.key, "is a configured peer");
      continue;
    }
    auto entry = make_entry(sp, server_private);
    if (!entry) {
      drop(sp.key, "cannot be read");
      continue;
    }
    // The table also holds peers inserted by earlier rounds, so of two stored peers that share a
    // route the one loaded first stays.
    if (!table.route_holders(*entry).empty()) {
      drop(sp.key, "holds a configured peer's address");
      continue;
    }
    table.insert_entry(std::move(entry));
    ++done.peers;
  }
  for (const store::StoredRules& r : state->rules) {
    std::vector<wireguard::AclRuleV4> v4;
    std::vector<wireguard::AclRuleV6> v6;
    if (!parse_rules(r.rules, v4, v6)) {
      log_line("[vpn] state_db: access rules of " + std::string(key_prefix(r.key)) +
               " cannot be read; dropped from the store");
      // A SetRules step with an empty list is how the rules of a key are taken out of the store.
      dropped.steps.push_back(store::SetRules{{r.key, {}}});
      continue;
    }
    // A family without rules gets no list in acl. The count is per key: two IPv4 rules and one
    // IPv6 rule make two inserts but one rule list.
    if (!v4.empty()) acl.rules_v4.insert(r.key, std::move(v4));
    if (!v6.empty()) acl.rules_v6.insert(r.key, std::move(v6));
    ++done.rule_lists;
  }
  // By now table and acl are filled, so an error from here does not mean that memory is unchanged.
  if (auto r = store.apply(dropped); !r) return r.error();
  return done;
}

}  // namespace vpn::control
