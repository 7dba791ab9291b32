// What a table and its access rules would be stored as, keyed by peer: the comparison of a node's
// memory with the peers restored from its state store.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/state_sync.h"
#include "peer/peer_table.h"
#include "wireguard/acl.h"

namespace vpn::testing {

inline std::map<std::string, std::pair<store::StoredPeer, store::StoredRules>> stored_view(
    const peer::PeerTable& table, const wireguard::AclStore& acl) {
  std::map<std::string, std::pair<store::StoredPeer, store::StoredRules>> out;
  std::vector<peer::PeerTable::EntryPtr> entries;
  table.snapshot(entries);
  for (const auto& e : entries) {
    std::vector<wireguard::AclRuleV4> v4;
    std::vector<wireguard::AclRuleV6> v6;
    acl.rules_v4.visit(e->key, [&](const auto& r) { v4 = r; });
    acl.rules_v6.visit(e->key, [&](const auto& r) { v6 = r; });
    out[e->key] = {control::stored_peer(*e), control::stored_rules(e->key, v4, v6)};
  }
  return out;
}

}  // namespace vpn::testing
