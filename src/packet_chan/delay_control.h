// DelayControl: decides which datagrams leaving the inbound queue are dropped, by how long they
// waited in it (their sojourn time) rather than by how many wait behind them. A burst that the
// loop works off within kDelayInterval passes whole; a queue whose head has waited longer than
// kTargetDelay for a whole kDelayInterval is a standing queue, and from then on the consumer drops
// one datagram, then the next after kDelayInterval / sqrt(2), / sqrt(3), ... until the sojourn
// time falls below the target again. The TCP flows inside the tunnels see those drops as the
// congestion signal they are and slow down, so the queue, and the delay it adds to every packet
// through the node, stays near the target. Pure arithmetic on the times it is given: no clock, no
// allocation, one instance per consumer.
#pragma once

#include <chrono>
#include <cstdint>

namespace vpn::packet_chan {

inline constexpr std::chrono::nanoseconds kTargetDelay = std::chrono::milliseconds(5);
inline constexpr std::chrono::nanoseconds kDelayInterval = std::chrono::milliseconds(100);

class DelayControl {
 public:
  using Clock = std::chrono::steady_clock;

  // For the datagram at the head, queued at `queued` and taken at `now`, with `left_behind`
  // datagrams still queued after it: true when it is to be dropped. A queue that empties never
  // drops; a clock that seems to run backwards (a sojourn below zero) counts as no delay.
  bool drop(Clock::time_point queued, Clock::time_point now, size_t left_behind);

 private:
  // The standing-queue test, which also keeps first_above_ up to date.
  bool above_target(Clock::time_point queued, Clock::time_point now, size_t left_behind);

  Clock::time_point first_above_{};  // when the queue may count as standing; zero: below target
  Clock::time_point drop_next_{};    // while dropping: the time of the next drop
  uint32_t count_ = 0;               // drops since dropping began
  uint32_t last_count_ = 0;          // count_ when dropping last began
  bool dropping_ = false;
};

}  // namespace vpn::packet_chan
