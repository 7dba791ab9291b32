// HandshakeGate: the node's front door for handshake messages, ahead of every session. In order:
//   1. mac1 against the node's own key (one keyed BLAKE2s; a bad mac1 is dropped silently)
//   2. the load meter: more than kLoadThreshold valid handshake messages within a second puts the
//      node under load, until a second after the last second that held
//   3. under load, mac2 against the cookie for the sender's address; without it the sender gets a
//      64-byte cookie reply (less than it sent) and no session does any work
// Only what passes reaches a session, and only then a Diffie-Hellman. One per node, owned by the
// data-plane thread; time comes in as `now`.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "wgproto/cookie.h"
#include "wgproto/messages.h"

namespace vpn::wgproto {

class HandshakeGate {
 public:
  // Valid handshake messages per second above which the node asks senders to prove their address.
  static constexpr int kLoadThreshold = 128;
  static constexpr std::chrono::nanoseconds kLoadWindow = std::chrono::seconds(1);

  explicit HandshakeGate(const Bytes32& static_public);

  enum class Verdict : uint8_t { kDrop, kCookieReply, kAdmit };
  // `msg` is a whole initiation (148 bytes) or response (92 bytes); `source` the sender's address
  // and port bytes, which a cookie is bound to. On kCookieReply the reply is in `reply`.
  Verdict check(std::span<const uint8_t> msg, std::span<const uint8_t> source,
                std::chrono::nanoseconds now, std::span<uint8_t, cookie_msg::kSize> reply);

  bool under_load(std::chrono::nanoseconds now) const;

 private:
  void note_valid(std::chrono::nanoseconds now);

  Bytes32 mac1_key_;    // HASH(LABEL_MAC1 ‖ our public key): checks mac1 of what we receive
  Bytes32 cookie_key_;  // HASH(LABEL_COOKIE ‖ our public key): seals our cookie replies
  CookieChecker cookies_;
  std::chrono::nanoseconds window_start_{};
  int window_count_ = 0;
  bool loaded_ = false;
  std::chrono::nanoseconds loaded_until_{};
};

}  // namespace vpn::wgproto
