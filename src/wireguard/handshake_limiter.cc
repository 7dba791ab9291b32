// Per-address windows of ten datagrams per ten seconds, with a purge when the table is full and,
// when that frees nothing, the oldest window dropped.
#include "wireguard/handshake_limiter.h"

#include <algorithm>

namespace vpn::wireguard {

bool HandshakeLimiter::allow(const peer::IpKey& ip, Clock::time_point now) {
  if (windows_.size() >= kCapacity && !windows_.contains(ip)) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= kWindow; });
    // Still full of live windows: the oldest one makes room. Refusing every new address instead
    // would let whoever filled the table (with many source addresses) lock out everybody else.
    if (windows_.size() >= kCapacity) {
      auto oldest = std::min_element(
          windows_.begin(), windows_.end(),
          [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
      windows_.erase(oldest);
    }
  }
  auto [it, inserted] = windows_.try_emplace(ip, Window{0, now});
  Window& w = it->second;
  if (now - w.start >= kWindow) {
    w.start = now;
    w.count = 0;
  } else if (w.count >= kMaxPerWindow) {
    return false;
  }
  ++w.count;
  return true;
}

}  // namespace vpn::wireguard
