// The control path's side of the durable state: every change of peers or access rules made
// through the control API (and by expiry) is committed to the state store before it is applied in
// memory, and the stored state is put back into the table at start. Without a store the writer
// commits nothing and every path behaves as it always did.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "peer/peer_table.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/result.h"
#include "wireguard/acl.h"

namespace vpn::control {

// The answer's error text (status 500) when a change could not be committed; nothing changed.
inline constexpr std::string_view kStateNotSaved = "state not saved";

class StateWriter {
 public:
  explicit StateWriter(std::shared_ptr<store::StateStore> store = nullptr)
      : store_(std::move(store)) {}

  // The state lock: held across reading what a change is made from, committing it and applying
  // it in memory, so that the store receives the changes in the order memory sees them. Taken
  // after the join lock, never before it; nothing else is taken while it is held except the
  // table's own locks.
  std::unique_lock<std::mutex> hold() const { return std::unique_lock(write_lock_); }

  // Commits `change` (the caller holds the state lock). Without a store: success at once. A
  // failure is logged as "[vpn-control] state_db write failed: {reason}" and returned.
  Result<void> commit(const store::Change& change) const;

  bool enabled() const { return store_ != nullptr; }

 private:
  std::shared_ptr<store::StateStore> store_;
  mutable std::mutex write_lock_;  // the state lock; guards the order of commits
};

// The stored form of an entry as it stands (name, version, owner and endpoint read under their
// locks).
store::StoredPeer stored_peer(const peer::PeerEntry& e);

// A peer's access rules in their text forms, IPv4 then IPv6 (networks masked, "a.b.c.d/n").
store::StoredRules stored_rules(const std::string& key,
                                const std::vector<wireguard::AclRuleV4>& v4,
                                const std::vector<wireguard::AclRuleV6>& v6);
// The rules of `texts` split by family; false when a text is neither an IPv4 nor an IPv6 CIDR.
bool parse_rules(const std::vector<store::StoredRule>& texts, std::vector<wireguard::AclRuleV4>& v4,
                 std::vector<wireguard::AclRuleV6>& v6);

struct Restored {
  size_t peers = 0;
  size_t rule_lists = 0;
};

// Start: adds the stored peers to a table that holds the configured peers (fresh sessions, stored
// routes, endpoint, keepalive, joined_at, name, version and owner) and the stored access rules to
// `acl`. A stored peer whose key or one of whose routes a configured peer holds (the file is the
// authority for those), or that cannot be read, is dropped from the store with one log line.
Result<Restored> restore_state(store::StateStore& store, peer::PeerTable& table,
                               wireguard::AclStore& acl, const crypto::SecretKey& server_private);

}  // namespace vpn::control
