// The handshake gate: mac1, load, mac2 and cookie replies for the whole node.
#include "wgproto/handshake_gate.h"

namespace vpn::wgproto {

HandshakeGate::HandshakeGate(const Bytes32& static_public)
    : mac1_key_(mac1_key_for(static_public)), cookie_key_(cookie_key_for(static_public)) {}

HandshakeGate::Verdict HandshakeGate::check(std::span<const uint8_t> msg,
                                            std::span<const uint8_t> source,
                                            std::chrono::nanoseconds now,
                                            std::span<uint8_t, cookie_msg::kSize> reply) {
  MacLayout at;
  size_t sender_at;
  if (msg.size() == init::kSize && load32(msg.data()) == kTypeInitiation) {
    at = kInitiationMacs;
    sender_at = init::kSender;
  } else if (msg.size() == resp::kSize && load32(msg.data()) == kTypeResponse) {
    at = kResponseMacs;
    sender_at = resp::kSender;
  } else {
    return Verdict::kDrop;
  }
  if (!mac1_valid(msg, at, mac1_key_)) return Verdict::kDrop;
  note_valid(now);
  if (!under_load(now) || cookies_.mac2_valid(msg, at, source, now)) return Verdict::kAdmit;
  // The reply answers the sender's index and is sealed with the mac1 it answers as its AD.
  const auto mac1 = msg.subspan(at.mac1).first<16>();
  if (!cookies_.write_reply(load32(msg.data() + sender_at), mac1, source, cookie_key_, now,
                            reply)) {
    return Verdict::kDrop;
  }
  return Verdict::kCookieReply;
}

void HandshakeGate::note_valid(std::chrono::nanoseconds now) {
  if (now < window_start_ || now - window_start_ >= kLoadWindow) {
    window_start_ = now;
    window_count_ = 0;
  }
  if (++window_count_ > kLoadThreshold) {
    loaded_ = true;
    loaded_until_ = now + kLoadWindow;
  }
}

bool HandshakeGate::under_load(std::chrono::nanoseconds now) const {
  // A clock that went backwards (another test clock) ends the loaded state.
  return loaded_ && now < loaded_until_ && now + kLoadWindow >= loaded_until_;
}

}  // namespace vpn::wgproto
