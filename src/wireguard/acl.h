// AclStore: per-peer ordered access rules for packet destinations, keyed by the peer's key text.
// The first rule whose network contains the destination decides; no list or no match allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peer/routes.h"
#include "util/sharded_map.h"

namespace vpn::wireguard {

struct AclRuleV4 {
  uint32_t network = 0;  // host byte order
  uint32_t mask = 0;
  bool allow = true;
};

struct AclRuleV6 {
  peer::Ip6 network{};
  peer::Ip6 mask{};
  bool allow = true;
};

struct AclStore {
  ShardedMap<std::string, std::vector<AclRuleV4>> rules_v4;
  ShardedMap<std::string, std::vector<AclRuleV6>> rules_v6;

  // The shard read lock is held only for the walk over one peer's list.
  bool allows_v4(const std::string& key, uint32_t dst) const {
    bool allow = true;
    rules_v4.visit(key, [&](const std::vector<AclRuleV4>& rules) {
      for (const auto& r : rules) {
        if ((dst & r.mask) == r.network) {
          allow = r.allow;
          return;
        }
      }
    });
    return allow;
  }

  bool allows_v6(const std::string& key, const peer::Ip6& dst) const {
    bool allow = true;
    rules_v6.visit(key, [&](const std::vector<AclRuleV6>& rules) {
      for (const auto& r : rules) {
        bool match = true;
        for (size_t i = 0; i < 16 && match; ++i) match = (dst[i] & r.mask[i]) == r.network[i];
        if (match) {
          allow = r.allow;
          return;
        }
      }
    });
    return allow;
  }

  void clear_peer(const std::string& key) {
    rules_v4.remove(key);
    rules_v6.remove(key);
  }
};

}  // namespace vpn::wireguard
