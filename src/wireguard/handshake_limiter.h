// HandshakeLimiter: bounds how often one source IP address without a known endpoint can make a
// session work on its datagrams (an initiation's Diffie-Hellman above all). Only datagrams that
// have passed the cheap checks reach it (a valid mac1, under load a valid mac2: an address that
// answers; or the index of a live session). Owned by the data-plane thread; time comes in as
// `now` so tests move it freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "peer/endpoint.h"
#include "util/sharded_map.h"

namespace vpn::wireguard {

class HandshakeLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kMaxPerWindow = 10;
  static constexpr auto kWindow = std::chrono::seconds(10);
  static constexpr size_t kCapacity = 4096;

  // True when one more datagram from `ip` may go to a session; counts it. The table holds at most
  // kCapacity addresses: stale windows go first, then the oldest.
  bool allow(const peer::IpKey& ip, Clock::time_point now);
  size_t size() const { return windows_.size(); }

 private:
  struct Window {
    uint32_t count = 0;
    Clock::time_point start;
  };
  std::unordered_map<peer::IpKey, Window, SeededHash<peer::IpKey>> windows_;
};

}  // namespace vpn::wireguard
