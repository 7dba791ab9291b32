// StateStore: the node's durable state (peers that joined or were added through the control API,
// with their addresses, owners and names, and every peer's access rules), kept apart from the
// handlers behind two operations: load everything at start, apply one change. Only the SQLite
// file store is built; another store (a database server shared by the nodes of one mesh) would
// implement the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.h"

namespace vpn::store {

// One peer as stored. Routes, endpoint and rules are kept in their text forms, so that the store
// needs nothing of the peer table's types.
struct StoredPeer {
  std::string key;                      // standard base64 of the public key
  std::vector<std::string> allowed_v4;  // "a.b.c.d/n", in the entry's order
  std::vector<std::string> allowed_v6;  // "x::y/n"
  std::optional<std::string> endpoint;  // socket-address literal
  uint16_t keepalive = 0;
  uint64_t joined_at = 0;
  std::string name;
  std::string version;
  std::string owner_device_id;
  uint64_t owner_expires_at = 0;
  friend bool operator==(const StoredPeer&, const StoredPeer&) = default;
};

struct StoredRule {
  std::string cidr;  // IPv4 or IPv6 network text
  bool allow = true;
  friend bool operator==(const StoredRule&, const StoredRule&) = default;
};

// A peer's access rules: its IPv4 rules, then its IPv6 rules, each family in its order.
struct StoredRules {
  std::string key;
  std::vector<StoredRule> rules;
  friend bool operator==(const StoredRules&, const StoredRules&) = default;
};

struct State {
  std::vector<StoredPeer> peers;
  std::vector<StoredRules> rules;
};

// The steps of one change.
struct PutPeer {
  StoredPeer peer;  // inserts or replaces the peer with this key
};
struct RemovePeer {
  std::string key;  // its access rules stay; an unknown key is no error
};
struct SetRules {
  StoredRules rules;  // replaces the key's rules; an empty list clears them
};
using Step = std::variant<PutPeer, RemovePeer, SetRules>;

// A change is applied entirely or not at all.
struct Change {
  std::vector<Step> steps;
  bool empty() const { return steps.empty(); }
};

class StateStore {
 public:
  virtual ~StateStore() = default;
  // Everything stored, peers in the order they were first stored.
  virtual Result<State> load() = 0;
  // Applies every step of `change` in order as one transaction; once this returns success the
  // change is durable. On failure nothing of it is applied.
  virtual Result<void> apply(const Change& change) = 0;
};

// The version of the file layout this program writes.
inline constexpr int kSchemaVersion = 1;

// Opens (creating when missing: the file 0600, missing folders 0700) the SQLite store at `path`
// and brings an older layout up to kSchemaVersion. Errors: "state_db {path}: " followed by
// "cannot open: {reason}", "read-only" or "schema version {n} is newer than this program's {k}".
Result<std::unique_ptr<StateStore>> open_sqlite_store(const std::string& path);

}  // namespace vpn::store
