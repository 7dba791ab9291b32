// Logins between the redirect to the identity provider and its callback: state text -> (provider
// name, creation second). A state is usable once and for 600 seconds. Anyone can start a login
// without a token, so the map is also bounded in size: when full, the oldest login is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/guarded.h"
#include "util/result.h"

namespace vpn::oauth {

inline constexpr uint64_t kStateLifetimeSecs = 600;
inline constexpr size_t kMaxPendingStates = 4096;

inline constexpr std::string_view kInvalidState = "invalid or expired state";
inline constexpr std::string_view kStateExpired = "state expired";

class OAuthPendingStates {
 public:
  explicit OAuthPendingStates(size_t max_states = kMaxPendingStates)
      : max_states_(max_states == 0 ? 1 : max_states) {}

  // Drops every state older than the lifetime, then, if the map is still full and `state` is
  // new, the oldest one; then stores (replacing an equal state).
  void add(std::string state, std::string provider, uint64_t now);

  // Removes the state whatever follows and returns its provider name; fails with kInvalidState
  // when unknown and kStateExpired when older than the lifetime.
  Result<std::string> take(const std::string& state, uint64_t now);

  size_t size() const;

 private:
  struct Pending {
    std::string provider;
    uint64_t created = 0;  // UNIX seconds
    uint64_t order = 0;    // insertion order: the smallest is the oldest login
  };
  struct Map {
    std::unordered_map<std::string, Pending> by_state;
    uint64_t next_order = 0;
  };

  const size_t max_states_;
  Guarded<Map> pending_;  // lock: OAuth pending states
};

// now - created, 0 when the clock went back.
inline uint64_t age_of(uint64_t created, uint64_t now) { return now > created ? now - created : 0; }

}  // namespace vpn::oauth
