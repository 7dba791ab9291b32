// DelayControl: the standing-queue test, entering and leaving the dropping state, and the drop
// spacing kDelayInterval / sqrt(count).
#include "packet_chan/delay_control.h"

#include <cmath>

namespace vpn::packet_chan {
namespace {

using Clock = DelayControl::Clock;

Clock::time_point next_drop(Clock::time_point from, uint32_t count) {
  const double spacing = static_cast<double>(kDelayInterval.count()) / std::sqrt(double(count));
  return from + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::nanoseconds(static_cast<int64_t>(spacing)));
}

}  // namespace

bool DelayControl::above_target(Clock::time_point queued, Clock::time_point now,
                                size_t left_behind) {
  if (now - queued < kTargetDelay || left_behind == 0) {
    first_above_ = {};
    return false;
  }
  if (first_above_ == Clock::time_point{}) {
    first_above_ = now + kDelayInterval;
    return false;
  }
  return now >= first_above_;
}

bool DelayControl::drop(Clock::time_point queued, Clock::time_point now, size_t left_behind) {
  const bool above = above_target(queued, now, left_behind);
  if (dropping_) {
    if (!above) {
      dropping_ = false;
      return false;
    }
    if (now < drop_next_) return false;
    ++count_;
    drop_next_ = next_drop(drop_next_, count_);
    return true;
  }
  if (!above) return false;
  // Dropping again soon after it last stopped: resume near the rate that was reached then.
  dropping_ = true;
  const uint32_t since = count_ - last_count_;
  count_ = since > 1 && now - drop_next_ < 16 * kDelayInterval ? since : 1;
  last_count_ = count_;
  drop_next_ = next_drop(now, count_);
  return true;
}

}  // namespace vpn::packet_chan
