// The pending-login map under its one lock; the sweep and the eviction are linear scans, bounded by
// kMaxPendingStates and run only when a login starts.
#include "oauth/pending_states.h"

#include <algorithm>

namespace vpn::oauth {

// Holds started logins until their callback, with the map and its order counter changed only under
// the lock. add makes room before it stores, and take erases an entry before judging its age, so
// an expired state cannot be tried twice.
void OAuthPendingStates::add(std::string state, std::string provider, uint64_t now) {
  pending_.with([&](Map& m) {
    std::erase_if(m.by_state,
                  [&](const auto& kv) { return age_of(kv.second.created, now) > kStateLifetimeSecs; });
    // The limit is at least 1, so a full map has an entry to evict. Order decides, because logins
    // of the same second share a creation time.
    if (m.by_state.size() >= max_states_ && !m.by_state.contains(state)) {
      auto oldest = std::min_element(m.by_state.begin(), m.by_state.end(), [](const auto& a,
                                                                               const auto& b) {
        return a.second.order < b.second.order;
      });
      m.by_state.erase(oldest);
    }
    m.by_state[std::move(state)] = Pending{std::move(provider), now, m.next_order++};
  });
}

Result<std::string> OAuthPendingStates::take(const std::string& state, uint64_t now) {
  return pending_.with([&](Map& m) -> Result<std::string> {
    auto it = m.by_state.find(state);
    if (it == m.by_state.end()) return Error{std::string(kInvalidState)};
    Pending p = std::move(it->second);
    m.by_state.erase(it);
    // A state aged exactly 600 seconds still passes; at 601 it has expired.
    if (age_of(p.created, now) > kStateLifetimeSecs) return Error{std::string(kStateExpired)};
    return std::move(p.provider);
  });
}

size_t OAuthPendingStates::size() const {
  return pending_.with([](const Map& m) { return m.by_state.size(); });
}

}  // namespace vpn::oauth
