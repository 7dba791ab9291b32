// Per-address windows of ten datagrams per ten seconds, with a purge when the table is full.
#include "wireguard/handshake_limiter.h"

namespace vpn::wireguard {

bool HandshakeLimiter::allow(const peer::IpKey& ip, Clock::time_point now) {
  if (windows_.size() >= kCapacity) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= kWindow; });
    if (windows_.size() > kCapacity - 1) return false;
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
