// mac1 / mac2 of handshake messages and the cookie mechanism: the responder side (a rotating
// secret, mac2 checks, cookie replies) and the sender side (the cookie last received, for mac2).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "util/crypto.h"
#include "util/crypto_wg.h"
#include "wgproto/messages.h"

namespace vpn::wgproto {

using crypto::Bytes16;
using crypto::Bytes32;

// HASH(LABEL_MAC1 ‖ key) and HASH(LABEL_COOKIE ‖ key).
Bytes32 mac1_key_for(const Bytes32& receiver_static_public);
Bytes32 cookie_key_for(const Bytes32& static_public);

// Handshake message kinds with their mac offsets.
struct MacLayout {
  size_t mac1;
  size_t mac2;
};
inline constexpr MacLayout kInitiationMacs{init::kMac1, init::kMac2};
inline constexpr MacLayout kResponseMacs{resp::kMac1, resp::kMac2};

// Writes mac1 (keyed with the receiver's mac1 key) and mac2 (the cookie, or zeros without one).
void write_macs(std::span<uint8_t> msg, MacLayout at, const Bytes32& mac1_key,
                const Bytes16* cookie);
// Constant-time check of mac1 against our own mac1 key.
bool mac1_valid(std::span<const uint8_t> msg, MacLayout at, const Bytes32& mac1_key);

// Responder side of the cookie exchange for one session.
class CookieChecker {
 public:
  // mac2 matches the cookie this side would give `source` now.
  bool mac2_valid(std::span<const uint8_t> msg, MacLayout at, std::span<const uint8_t> source,
                  std::chrono::nanoseconds now);
  // A 64-byte cookie reply to a message with sender `receiver` and mac1 `answered_mac1`, encrypted
  // under our cookie key. False only when the random source fails.
  bool write_reply(uint32_t receiver, std::span<const uint8_t, 16> answered_mac1,
                   std::span<const uint8_t> source, const Bytes32& own_cookie_key,
                   std::chrono::nanoseconds now, std::span<uint8_t, cookie_msg::kSize> out);

 private:
  Bytes16 cookie_for(std::span<const uint8_t> source, std::chrono::nanoseconds now);

  crypto::SecretKey secret_;
  std::chrono::nanoseconds secret_born_{};
  bool have_secret_ = false;
};

// Sender side: remembers the mac1 last sent to the peer (the AD of its cookie reply) and the
// cookie.
class CookieJar {
 public:
  void on_sent(std::span<const uint8_t> msg, MacLayout at);
  // Opens a cookie reply with the peer's cookie key; true and stored on success.
  bool consume_reply(std::span<const uint8_t, cookie_msg::kSize> msg,
                     const Bytes32& peer_cookie_key, std::chrono::nanoseconds now);
  // The cookie for mac2, or null when none is fresh.
  const Bytes16* fresh_cookie(std::chrono::nanoseconds now) const;
  void clear();

 private:
  Bytes16 last_mac1_{};
  bool sent_any_ = false;
  Bytes16 cookie_{};
  std::chrono::nanoseconds cookie_born_{};
  bool have_cookie_ = false;
};

}  // namespace vpn::wgproto
