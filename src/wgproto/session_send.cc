// Session: the send path (encapsulate, keepalives, initiations, the queue) and the timers (tick and
// the events that arm and cancel them).
#include <cstring>

#include "wgproto/session.h"

namespace vpn::wgproto {
namespace {

constexpr Output kNothing{OutKind::kNothing, 0};
constexpr Output kError{OutKind::kError, 0};

}  // namespace

Output Session::encapsulate(std::span<const uint8_t> ip_packet, std::span<uint8_t> out) {
  const auto now = clock_->monotonic();
  if (ip_packet.empty() || ip_packet.size() > kMaxDatagram - transport::kMinSize - 15)
    return kError;
  if (Keypair* kp = usable_keypair(now)) return seal(*kp, ip_packet, out, now);
  enqueue(ip_packet);
  return send_initiation(out, now, false);
}

Keypair* Session::usable_keypair(std::chrono::nanoseconds now) {
  // The responder's unconfirmed `next` never sends.
  Keypair* kp = current_.get();
  if (!kp || now - kp->created >= kRejectAfterTime || kp->send_counter >= kRejectAfterMessages) {
    return nullptr;
  }
  return kp;
}

Output Session::seal(Keypair& kp, std::span<const uint8_t> payload, std::span<uint8_t> out,
                     std::chrono::nanoseconds now) {
  const size_t padded = (payload.size() + 15) & ~size_t{15};
  if (out.size() < transport::kMinSize + padded) return kError;
  const uint64_t counter = kp.send_counter++;
  store32(out.data(), kTypeTransport);
  store32(out.data() + transport::kReceiver, kp.remote_index);
  store64(out.data() + transport::kCounter, counter);
  // Sealed in place: the packet and its zero padding are copied behind the header first.
  uint8_t* text = out.data() + transport::kHeaderSize;
  if (!payload.empty()) std::memmove(text, payload.data(), payload.size());
  std::memset(text + payload.size(), 0, padded - payload.size());
  if (!kp.send.seal(counter, {text, padded}, {}, text)) return kError;

  ++stats_.transport_sent;
  on_authenticated_sent(now);
  if (payload.empty()) {
    ++stats_.keepalives_sent;
  } else {
    on_data_sent(now);
  }
  // Rekey after so many messages, or (the keypair's initiator only) after so much time.
  if (&kp == current_.get() && (kp.send_counter > kRekeyAfterMessages ||
                                (kp.initiator && now - kp.created >= kRekeyAfterTime))) {
    handshake_wanted_ = true;
  }
  return {OutKind::kToNetwork, transport::kMinSize + padded};
}

Output Session::send_queued(std::span<uint8_t> out, std::chrono::nanoseconds now) {
  Keypair* kp = usable_keypair(now);
  if (!kp || queue_size_ == 0) return kNothing;
  std::vector<uint8_t>& slot = queue_[queue_head_];
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queue_size_;
  return seal(*kp, slot, out, now);
}

Output Session::send_keepalive(std::span<uint8_t> out, std::chrono::nanoseconds now) {
  Keypair* kp = usable_keypair(now);
  if (!kp) return send_initiation(out, now, false);
  return seal(*kp, {}, out, now);
}

void Session::enqueue(std::span<const uint8_t> ip_packet) {
  if (queue_size_ == queue_.size()) {
    queue_head_ = (queue_head_ + 1) % queue_.size();  // the oldest goes first
    --queue_size_;
    ++stats_.queue_dropped;
  }
  queue_[(queue_head_ + queue_size_) % queue_.size()].assign(ip_packet.begin(), ip_packet.end());
  ++queue_size_;
  timers_.handshake_attempts = 0;  // new data restarts the attempt count
}

Output Session::send_initiation(std::span<uint8_t> out, std::chrono::nanoseconds now, bool retry) {
  if (!retry) timers_.handshake_attempts = 0;
  // At most one initiation per REKEY_TIMEOUT, counting responses we sent.
  if (last_handshake_sent_ && now - *last_handshake_sent_ < kRekeyTimeout) return kNothing;
  if (out.size() < init::kSize) return kError;
  // Every initiation is new: ephemeral, index and timestamp (an old one would be a replay).
  SecretKey ephemeral;
  Bytes32 ephemeral_public;
  LocalIndex index;
  InitiatorHandshake hs;
  auto msg = out.first<init::kSize>();
  if (!generate_keypair(ephemeral, ephemeral_public) || !index.allocate(peer_public_) ||
      !write_initiation(static_private_, static_public_, peer_public_, ephemeral, next_timestamp(),
                        index.value(), msg, hs)) {
    return kError;
  }
  write_macs(msg, kInitiationMacs, mac1_key_peer_, cookie_jar_.fresh_cookie(now));
  cookie_jar_.on_sent(msg, kInitiationMacs);
  pending_ = hs;
  pending_index_ = std::move(index);
  pending_active_ = true;
  handshake_wanted_ = false;
  last_handshake_sent_ = now;
  timers_.retransmit_handshake.arm(now + kRekeyTimeout + jitter());
  ++stats_.initiations_sent;
  on_authenticated_sent(now);
  return {OutKind::kToNetwork, init::kSize};
}

void Session::clear_pending() {
  pending_ = InitiatorHandshake{};  // overwrites the ephemeral key and chaining state
  pending_index_.release();
  pending_active_ = false;
}

void Session::erase_all() {
  previous_.reset();
  current_.reset();
  next_.reset();
  clear_pending();
  queue_size_ = 0;
  held_kind_ = OutKind::kNothing;
  handshake_wanted_ = false;
  timers_.retransmit_handshake.disarm();
  timers_.new_handshake.disarm();
  timers_.send_keepalive.disarm();
  cookie_jar_.clear();
}

Bytes12 Session::next_timestamp() {
  Bytes12 ts = crypto::tai64n(clock_->wall());
  // Never equal or older than our last one, even if the wall clock stepped back.
  if (std::memcmp(ts.data(), own_timestamp_.data(), ts.size()) <= 0) {
    ts = own_timestamp_;
    for (int i = static_cast<int>(ts.size()) - 1; i >= 0 && ++ts[i] == 0; --i) {
    }
  }
  own_timestamp_ = ts;
  return ts;
}

std::chrono::nanoseconds Session::jitter() {
  // xorshift64: the jitter only spreads retransmissions, it protects nothing.
  jitter_state_ ^= jitter_state_ << 13;
  jitter_state_ ^= jitter_state_ >> 7;
  jitter_state_ ^= jitter_state_ << 17;
  return std::chrono::nanoseconds(jitter_state_ % kRekeyTimeoutJitterMax.count());
}

void Session::on_authenticated_sent(std::chrono::nanoseconds now) {
  timers_.send_keepalive.disarm();
  timers_.keepalive_owed = false;
  if (persistent_keepalive_.count() > 0)
    timers_.persistent_keepalive.arm(now + persistent_keepalive_);
}

void Session::on_data_sent(std::chrono::nanoseconds now) {
  if (!timers_.new_handshake.armed()) {
    timers_.new_handshake.arm(now + kKeepaliveTimeout + kRekeyTimeout + jitter());
  }
}

void Session::on_authenticated_received(std::chrono::nanoseconds now) {
  timers_.new_handshake.disarm();
  if (persistent_keepalive_.count() > 0)
    timers_.persistent_keepalive.arm(now + persistent_keepalive_);
}

void Session::on_handshake_complete(std::chrono::nanoseconds now) {
  timers_.retransmit_handshake.disarm();
  timers_.handshake_attempts = 0;
  timers_.rekey_on_receive_sent = false;
  handshake_wanted_ = false;
  timers_.zero_keys.arm(now + kZeroKeysAfter);
  ++stats_.handshakes_completed;
}

Output Session::tick(std::span<uint8_t> out) {
  const auto now = clock_->monotonic();
  if (timers_.zero_keys.fire(now)) erase_all();

  if (timers_.retransmit_handshake.fire(now)) {
    if (timers_.handshake_attempts > kMaxTimerHandshakes) {
      // Give up: REKEY_ATTEMPT_TIME has passed. Queued packets go; keys die in 540 s.
      clear_pending();
      queue_size_ = 0;
      if (!timers_.zero_keys.armed()) timers_.zero_keys.arm(now + kZeroKeysAfter);
    } else {
      ++timers_.handshake_attempts;
      Output o = send_initiation(out, now, true);
      if (o.kind != OutKind::kNothing) return o;
      // Held back by the rate limit (we answered the peer meanwhile): try again shortly.
      timers_.retransmit_handshake.arm(*last_handshake_sent_ + kRekeyTimeout);
    }
  }
  if (handshake_wanted_) {
    if (pending_active_ && timers_.retransmit_handshake.armed()) {
      handshake_wanted_ = false;  // one is under way already
    } else {
      Output o = send_initiation(out, now, false);
      if (o.kind != OutKind::kNothing) return o;
    }
  }
  if (timers_.new_handshake.fire(now)) {
    // Data sent and nothing heard for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: the keys may be dead.
    Output o = send_initiation(out, now, false);
    if (o.kind != OutKind::kNothing) return o;
  }
  if (timers_.send_keepalive.fire(now)) {
    const bool owed = timers_.keepalive_owed;
    if (Keypair* kp = usable_keypair(now)) {
      Output o = seal(*kp, {}, out, now);
      if (owed) timers_.send_keepalive.arm(now + kKeepaliveTimeout);
      return o;
    }
  }
  if (timers_.persistent_keepalive.fire(now)) return send_keepalive(out, now);
  return kNothing;
}

}  // namespace vpn::wgproto
