// mac1/mac2 and cookies. The cookie secret is replaced lazily, when next needed after 120 s.
#include "wgproto/cookie.h"

#include <cstring>

namespace vpn::wgproto {

using crypto::as_bytes;

Bytes32 mac1_key_for(const Bytes32& receiver_static_public) {
  return crypto::blake2s({as_bytes(kLabelMac1), receiver_static_public});
}

Bytes32 cookie_key_for(const Bytes32& static_public) {
  return crypto::blake2s({as_bytes(kLabelCookie), static_public});
}

void write_macs(std::span<uint8_t> msg, MacLayout at, const Bytes32& mac1_key,
                const Bytes16* cookie) {
  // mac1 must be in place before mac2 is computed, because mac2 covers it: in an initiation mac1
  // covers bytes 0 to 115 and mac2 bytes 0 to 131. Every earlier field must be filled in by then.
  Bytes16 mac1 = crypto::blake2s_mac16(mac1_key, {msg.first(at.mac1)});
  std::memcpy(msg.data() + at.mac1, mac1.data(), 16);
  if (cookie) {
    Bytes16 mac2 = crypto::blake2s_mac16(*cookie, {msg.first(at.mac2)});
    std::memcpy(msg.data() + at.mac2, mac2.data(), 16);
  } else {
    std::memset(msg.data() + at.mac2, 0, 16);
  }
}

bool mac1_valid(std::span<const uint8_t> msg, MacLayout at, const Bytes32& mac1_key) {
  Bytes16 want = crypto::blake2s_mac16(mac1_key, {msg.first(at.mac1)});
  return crypto::ct_equal(want, msg.subspan(at.mac1, 16));
}

Bytes16 CookieChecker::cookie_for(std::span<const uint8_t> source, std::chrono::nanoseconds now) {
  if (!have_secret_ || now - secret_born_ >= kCookieSecretLifetime) {
    // A failing random source leaves the old secret in place; cookies then live a little longer.
    if (crypto::random_bytes(secret_.bytes())) {
      have_secret_ = true;
      secret_born_ = now;
    }
  }
  // The cookie is derived from the source bytes and the secret, so nothing is stored per sender.
  // Replacing the secret makes cookies given out earlier stop matching.
  return crypto::blake2s_mac16(secret_.bytes(), {source});
}

bool CookieChecker::mac2_valid(std::span<const uint8_t> msg, MacLayout at,
                               std::span<const uint8_t> source, std::chrono::nanoseconds now) {
  Bytes16 cookie = cookie_for(source, now);
  Bytes16 want = crypto::blake2s_mac16(cookie, {msg.first(at.mac2)});
  bool ok = crypto::ct_equal(want, msg.subspan(at.mac2, 16));
  crypto::wipe(cookie.data(), cookie.size());
  return ok;
}

bool CookieChecker::write_reply(uint32_t receiver, std::span<const uint8_t, 16> answered_mac1,
                                std::span<const uint8_t> source, const Bytes32& own_cookie_key,
                                std::chrono::nanoseconds now,
                                std::span<uint8_t, cookie_msg::kSize> out) {
  store32(out.data(), kTypeCookieReply);
  store32(out.data() + cookie_msg::kReceiver, receiver);
  auto nonce = out.subspan<cookie_msg::kNonce, 24>();
  // The header is already in `out` here, so a false result leaves a partial reply that must not be
  // sent.
  if (!crypto::random_bytes(nonce)) return false;
  Bytes16 cookie = cookie_for(source, now);
  // The answered mac1 is the AD, and the sender opens with its last_mac1_, which ties the reply to
  // that message. The 16-byte cookie and its tag fill offsets 32 to 63.
  bool ok = crypto::xaead_seal(own_cookie_key, nonce, cookie, answered_mac1,
                               out.data() + cookie_msg::kCookie);
  crypto::wipe(cookie.data(), cookie.size());
  return ok;
}

void CookieJar::on_sent(std::span<const uint8_t> msg, MacLayout at) {
  // Runs after write_macs, since mac1 is read from the message. Just the latest is kept, so a
  // reply to an earlier message no longer opens.
  std::memcpy(last_mac1_.data(), msg.data() + at.mac1, 16);
  sent_any_ = true;
}

bool CookieJar::consume_reply(std::span<const uint8_t, cookie_msg::kSize> msg,
                              const Bytes32& peer_cookie_key, std::chrono::nanoseconds now) {
  if (!sent_any_) return false;
  // Opened into a local so that a failed reply leaves the stored cookie alone.
  Bytes16 cookie;
  if (!crypto::xaead_open(peer_cookie_key, msg.subspan<cookie_msg::kNonce, 24>(),
                          msg.subspan(cookie_msg::kCookie, 32), last_mac1_, cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookie_born_ = now;
  have_cookie_ = true;
  return true;
}

const Bytes16* CookieJar::fresh_cookie(std::chrono::nanoseconds now) const {
  // The pointer refers to the jar's own cookie, so a later consume_reply or clear changes what it
  // shows. At an age of exactly 115 s the result is already null.
  return have_cookie_ && now - cookie_born_ < kCookieFreshFor ? &cookie_ : nullptr;
}

void CookieJar::clear() {
  crypto::wipe(cookie_.data(), cookie_.size());
  have_cookie_ = false;
  // Makes consume_reply refuse replies until the next on_sent, so the mac1 still in last_mac1_
  // goes unused.
  sent_any_ = false;
}

}  // namespace vpn::wgproto
