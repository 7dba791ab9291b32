// The per-session timer deadlines. Times are monotonic nanoseconds from the session's clock; the
// owner checks them on every tick (the data plane ticks every 250 ms).
#pragma once

#include <chrono>
#include <optional>

namespace vpn::wgproto {

class Deadline {
 public:
  void arm(std::chrono::nanoseconds at) { at_ = at; }
  void disarm() { at_.reset(); }
  bool armed() const { return at_.has_value(); }
  // True once, when armed and due; the deadline is disarmed by the call.
  bool fire(std::chrono::nanoseconds now) {
    if (!at_ || now < *at_) return false;
    at_.reset();
    return true;
  }

 private:
  std::optional<std::chrono::nanoseconds> at_;
};

struct SessionTimers {
  Deadline retransmit_handshake;  // an initiation is unanswered
  Deadline new_handshake;         // data sent, nothing authenticated received since
  Deadline send_keepalive;        // data received, nothing sent since
  Deadline persistent_keepalive;  // the configured keepalive interval
  Deadline zero_keys;             // 3 × REJECT_AFTER_TIME after the last session was derived
  bool keepalive_owed = false;    // more data arrived while send_keepalive was armed
  int handshake_attempts = 0;     // retransmissions of the current attempt
  bool rekey_on_receive_sent = false;
};

}  // namespace vpn::wgproto
