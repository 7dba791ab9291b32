// Session: the receive path. decapsulate dispatches on the message type:
//   initiation -> response (or a cookie reply under load)
//   response   -> first queued packet or a keepalive; the keypair becomes current
//   cookie     -> stored for mac2
//   transport  -> IP packet for the TUN device; confirms a next keypair
// and an empty datagram drains what the last one left queued.
#include "wgproto/session.h"

#include <cstring>

#include "wgproto/initiation_cache.h"

namespace vpn::wgproto {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::chrono::nanoseconds wall() const override {
    return std::chrono::system_clock::now().time_since_epoch();
  }
};

constexpr Output kNothing{OutKind::kNothing, 0};
constexpr Output kError{OutKind::kError, 0};

// The delivered length of a decrypted IP packet (the padding trimmed), or 0 when it is none.
size_t ip_length(std::span<const uint8_t> p, OutKind& kind) {
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    size_t total = size_t{p[2]} << 8 | p[3];
    kind = OutKind::kToTunnelV4;
    return total >= 20 && total <= p.size() ? total : 0;
  }
  if (p.size() >= 40 && p[0] >> 4 == 6) {
    size_t total = 40 + (size_t{p[4]} << 8 | p[5]);
    kind = OutKind::kToTunnelV6;
    return total <= p.size() ? total : 0;
  }
  return 0;
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Session::Session(const crypto::SecretKey& static_private, const crypto::Bytes32& peer_public,
                 std::optional<crypto::Bytes32> preshared, uint16_t persistent_keepalive_secs,
                 std::shared_ptr<const Clock> clock)
    : static_private_(static_private),
      peer_public_(peer_public),
      persistent_keepalive_(std::chrono::seconds(persistent_keepalive_secs)),
      clock_(std::move(clock)) {
  if (auto pub = crypto::x25519_public(static_private_)) static_public_ = *pub;
  if (preshared) preshared_.bytes() = *preshared;
  mac1_key_peer_ = mac1_key_for(peer_public_);
  mac1_key_self_ = mac1_key_for(static_public_);
  cookie_key_peer_ = cookie_key_for(peer_public_);
  cookie_key_self_ = cookie_key_for(static_public_);
  if (!crypto::random_bytes({reinterpret_cast<uint8_t*>(&jitter_state_), sizeof jitter_state_})) {
    jitter_state_ = 0x9e3779b97f4a7c15ULL;
  }
  jitter_state_ |= 1;
  // A keepalive at once (at the first tick), as peers do when the setting is switched on: it
  // opens NAT mappings and starts the handshake.
  if (persistent_keepalive_.count() > 0) timers_.persistent_keepalive.arm(clock_->monotonic());
}

std::optional<uint32_t> Session::local_index() const {
  if (!current_) return std::nullopt;
  return current_->local_index.value();
}

Output Session::decapsulate(std::span<const uint8_t> datagram, std::span<uint8_t> out,
                            std::span<const uint8_t> source, bool gated) {
  const auto now = clock_->monotonic();
  if (datagram.empty()) return flush(out, now);
  held_kind_ = OutKind::kNothing;  // results of an earlier datagram that nobody drained
  switch (message_type(datagram)) {
    case kTypeInitiation:
      if (datagram.size() != init::kSize) return kError;
      return on_initiation(datagram.first<init::kSize>(), out, source, gated, now);
    case kTypeResponse:
      if (datagram.size() != resp::kSize) return kError;
      return on_response(datagram.first<resp::kSize>(), out, source, gated, now);
    case kTypeCookieReply:
      if (datagram.size() != cookie_msg::kSize) return kError;
      return on_cookie_reply(datagram.first<cookie_msg::kSize>(), now);
    case kTypeTransport:
      return on_transport(datagram, out, now);
    default:
      return kError;
  }
}

Output Session::on_initiation(std::span<const uint8_t, init::kSize> msg, std::span<uint8_t> out,
                              std::span<const uint8_t> source, bool gated,
                              std::chrono::nanoseconds now) {
  if (out.size() < resp::kSize) return kError;
  auto& entry = InitiationCache::lookup(static_public_, mac1_key_self_, msg);
  if (!entry.mac1_ok) return kError;
  // e, es, s: only the session whose peer sent it goes on (or answers with a cookie).
  if (!InitiationCache::open_static(entry, static_private_, static_public_, msg, now) ||
      !crypto::ct_equal(entry.opened.initiator_static, peer_public_)) {
    return kError;
  }
  if (!gated && InitiationCache::under_load(now) &&
      !cookie_checker_.mac2_valid(msg, kInitiationMacs, source, now)) {
    // Under load the peer must first prove its address: a cookie reply, no state change.
    auto reply = out.first<cookie_msg::kSize>();
    if (!cookie_checker_.write_reply(entry.opened.sender, msg.subspan<init::kMac1, 16>(), source,
                                     cookie_key_self_, now, reply)) {
      return kError;
    }
    ++stats_.cookie_replies_sent;
    return {OutKind::kToNetwork, cookie_msg::kSize};
  }
  // ss, timestamp
  if (!InitiationCache::open_timestamp(entry, static_private_, msg)) return kError;
  const ConsumedInitiation& opened = entry.opened;
  // Replay: strictly newer than anything accepted from this peer. Flood: not within 20 ms.
  if ((have_peer_timestamp_ &&
       std::memcmp(opened.timestamp.data(), peer_timestamp_.data(), peer_timestamp_.size()) <= 0) ||
      (have_peer_timestamp_ && now - last_initiation_consumed_ <= kInitiationFloodWindow)) {
    ++stats_.initiations_refused;
    return kNothing;
  }

  SecretKey ephemeral;
  Bytes32 ephemeral_public;
  LocalIndex index;
  TransportKeys keys;
  auto response = out.first<resp::kSize>();
  if (!generate_keypair(ephemeral, ephemeral_public) || !index.allocate(peer_public_) ||
      !write_response(opened, ephemeral, preshared_, index.value(), response, keys)) {
    return kError;
  }
  write_macs(response, kResponseMacs, mac1_key_peer_, cookie_jar_.fresh_cookie(now));
  cookie_jar_.on_sent(response, kResponseMacs);

  peer_timestamp_ = opened.timestamp;
  have_peer_timestamp_ = true;
  last_initiation_consumed_ = now;
  // The responder's keypair waits in `next` until the initiator's first transport message.
  next_ = std::make_unique<Keypair>(keys, std::move(index), opened.sender, false, now);
  previous_.reset();
  // Our own pending initiation (if both sides initiated at once) stays: its response can still
  // complete it, and the keypair made here remains usable for receiving. Peers that keep a single
  // handshake slot would instead wait for a retransmission, which collides again whenever both
  // sides' timers run in step.
  InitiationCache::forget();

  last_handshake_sent_ = now;
  ++stats_.responses_sent;
  on_authenticated_received(now);
  on_authenticated_sent(now);
  timers_.zero_keys.arm(now + kZeroKeysAfter);
  return {OutKind::kToNetwork, resp::kSize};
}

Output Session::on_response(std::span<const uint8_t, resp::kSize> msg, std::span<uint8_t> out,
                            std::span<const uint8_t> source, bool gated,
                            std::chrono::nanoseconds now) {
  const uint32_t receiver = load32(msg.data() + resp::kReceiver);
  if (!pending_active_ || receiver != pending_index_.value()) return kError;
  if (!gated && !mac1_valid(msg, kResponseMacs, mac1_key_self_)) return kError;
  if (!gated && InitiationCache::under_load(now) &&
      !cookie_checker_.mac2_valid(msg, kResponseMacs, source, now)) {
    if (out.size() < cookie_msg::kSize) return kError;
    if (!cookie_checker_.write_reply(load32(msg.data() + resp::kSender),
                                     msg.subspan<resp::kMac1, 16>(), source, cookie_key_self_, now,
                                     out.first<cookie_msg::kSize>())) {
      return kError;
    }
    ++stats_.cookie_replies_sent;
    return {OutKind::kToNetwork, cookie_msg::kSize};
  }
  TransportKeys keys;
  if (!read_response(pending_, static_private_, preshared_, msg, keys)) return kError;

  auto kp = std::make_unique<Keypair>(keys, std::move(pending_index_),
                                      load32(msg.data() + resp::kSender), true, now);
  clear_pending();
  if (next_) {
    previous_ = std::move(next_);
  } else {
    previous_ = std::move(current_);
  }
  current_ = std::move(kp);
  on_authenticated_received(now);
  on_handshake_complete(now);
  // Send something at once: it confirms the keys to the responder, which holds its data till then.
  if (queue_size_ > 0) return send_queued(out, now);
  return send_keepalive(out, now);
}

Output Session::on_cookie_reply(std::span<const uint8_t, cookie_msg::kSize> msg,
                                std::chrono::nanoseconds now) {
  const uint32_t receiver = load32(msg.data() + cookie_msg::kReceiver);
  const bool ours = (pending_active_ && receiver == pending_index_.value()) ||
                    (next_ && receiver == next_->local_index.value());
  if (!ours || !cookie_jar_.consume_reply(msg, cookie_key_peer_, now)) return kError;
  ++stats_.cookies_received;
  // No answer: the next initiation (the retransmission) carries mac2.
  return kNothing;
}

Output Session::on_transport(std::span<const uint8_t> msg, std::span<uint8_t> out,
                             std::chrono::nanoseconds now) {
  const uint32_t receiver = load32(msg.data() + transport::kReceiver);
  Keypair* kp = nullptr;
  for (Keypair* k : {current_.get(), previous_.get(), next_.get()}) {
    if (k && k->local_index.value() == receiver) kp = k;
  }
  if (!kp || now - kp->created >= kRejectAfterTime) return kError;
  const uint64_t counter = load64(msg.data() + transport::kCounter);
  const size_t plain_size = msg.size() - transport::kMinSize;
  if (out.size() < plain_size) return kError;
  if (!kp->replay.check(counter)) {
    ++stats_.replays_refused;
    return kError;
  }
  if (!kp->receive.open(counter, msg.subspan(transport::kHeaderSize), {}, out.data())) {
    return kError;
  }
  // Only an authenticated counter may move the window, so forgeries cannot block real packets.
  if (!kp->replay.accept(counter)) return kError;

  bool confirmed = false;
  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    confirmed = true;
    clear_pending();  // a handshake is complete; an initiation of ours still out is not needed
    on_handshake_complete(now);
  }
  ++stats_.transport_received;
  on_authenticated_received(now);
  if (current_ && current_->initiator && now - current_->created >= kRekeyOnReceiveAge &&
      !timers_.rekey_on_receive_sent) {
    timers_.rekey_on_receive_sent = true;
    handshake_wanted_ = true;
  }

  if (plain_size == 0) {
    ++stats_.keepalives_received;
    return confirmed && queue_size_ > 0 ? send_queued(out, now) : kNothing;
  }
  OutKind kind = OutKind::kNothing;
  const size_t length = ip_length(out.first(plain_size), kind);
  if (length == 0) return kNothing;  // authentic but not an IP packet: dropped
  // Data received: a keepalive is owed if we send nothing within KEEPALIVE_TIMEOUT.
  if (!timers_.send_keepalive.armed()) {
    timers_.send_keepalive.arm(now + kKeepaliveTimeout);
  } else {
    timers_.keepalive_owed = true;
  }
  if (confirmed && queue_size_ > 0) {
    // The loop drains only after a datagram to send: send the first queued packet now, and hand
    // this packet out at the end of the drain.
    held_delivery_.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(length));
    held_kind_ = kind;
    return send_queued(out, now);
  }
  return {kind, length};
}

Output Session::flush(std::span<uint8_t> out, std::chrono::nanoseconds now) {
  if (queue_size_ > 0 && usable_keypair(now)) return send_queued(out, now);
  if (held_kind_ != OutKind::kNothing) {
    const OutKind kind = held_kind_;
    held_kind_ = OutKind::kNothing;
    if (out.size() < held_delivery_.size()) return kError;
    std::memcpy(out.data(), held_delivery_.data(), held_delivery_.size());
    return {kind, held_delivery_.size()};
  }
  return kNothing;
}

}  // namespace vpn::wgproto
