// Sliding-window rate limiting: sweep (at most once per interval), then check and record.
#include "control/rate_limiter.h"

namespace vpn::control {
namespace {

// Drops time points that are a whole window old or older (the list is in time order).
void expire(std::deque<RateLimiter::Clock::time_point>& times, RateLimiter::Clock::time_point now) {
  while (!times.empty() && now - times.front() >= RateLimiter::kWindow) times.pop_front();
}

}  // namespace

void RateLimiter::sweep_if_due(Clock::time_point now) {
  {
    std::lock_guard lock(last_sweep_mutex_);
    if (now - last_sweep_ < kSweepInterval) return;
    last_sweep_ = now;
  }
  std::lock_guard lock(clients_mutex_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    expire(it->second, now);
    it = it->second.empty() ? clients_.erase(it) : std::next(it);
  }
}

bool RateLimiter::allow(std::string_view client, Clock::time_point now) {
  sweep_if_due(now);
  std::lock_guard lock(clients_mutex_);
  std::string key(client);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxClients) return false;
    it = clients_.emplace(std::move(key), std::deque<Clock::time_point>{}).first;
  }
  expire(it->second, now);
  if (it->second.size() >= limit_) return false;
  it->second.push_back(now);
  return true;
}

size_t RateLimiter::tracked_clients() {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}

}  // namespace vpn::control
