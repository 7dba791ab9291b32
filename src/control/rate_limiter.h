// RateLimiter: a sliding 60-second window of request times per client address. Two mutexes, never
// held together: `last_sweep` decides whether this call sweeps, `clients` guards the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vpn::control {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kSweepInterval{60};
  static constexpr size_t kMaxClients = 65536;

  // `limit` requests per client per window; 0 lets everything through (the caller skips the call).
  RateLimiter(uint32_t limit, Clock::time_point start) : limit_(limit), last_sweep_(start) {}

  // True when the request may proceed. Refused requests are not recorded.
  bool allow(std::string_view client, Clock::time_point now);

  size_t tracked_clients();

 private:
  void sweep_if_due(Clock::time_point now);

  const uint32_t limit_;
  std::mutex last_sweep_mutex_;  // guards last_sweep_
  Clock::time_point last_sweep_;
  std::mutex clients_mutex_;  // guards clients_
  std::unordered_map<std::string, std::deque<Clock::time_point>> clients_;
};

}  // namespace vpn::control
