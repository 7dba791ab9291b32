// The node's handshake gate on an injected clock: what passes, what is dropped, when the node is
// under load, and the cookie reply checked byte by byte against the protocol's construction
// (XAEAD under HASH("cookie--" ‖ our key), AD = the answered mac1, mac2 = MAC(cookie, msg)).
#include "wgproto/handshake_gate.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "util/crypto_wg.h"
#include "wgproto/messages.h"

namespace vpn::wgproto {
namespace {

using namespace std::chrono_literals;

struct Node {
  crypto::SecretKey priv;
  Bytes32 pub{};
  Node() {
    priv.bytes().fill(0x31);
    pub = *crypto::x25519_public(priv);
  }
};

// A message of `type` and `size` with made-up contents; mac1 valid for `to` unless `bad_mac1`.
std::vector<uint8_t> message(uint32_t type, size_t size, const Bytes32& to, uint8_t fill,
                             bool bad_mac1 = false) {
  std::vector<uint8_t> m(size, fill);
  store32(m.data(), type);
  store32(m.data() + 4, 0x01020304u + fill);  // the sender index
  const MacLayout at = type == kTypeInitiation ? kInitiationMacs : kResponseMacs;
  write_macs(m, at, mac1_key_for(to), nullptr);
  if (bad_mac1) m[at.mac1] ^= 1;
  return m;
}

std::array<uint8_t, 6> source(uint8_t host, uint16_t port) {
  return {192, 0, 2, host, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

TEST(HandshakeGate, WithoutLoad) {
  Node node;
  HandshakeGate gate(node.pub);
  Bytes32 other{};
  other.fill(9);
  struct Case {
    std::string_view name;
    std::vector<uint8_t> msg;
    HandshakeGate::Verdict want;
  };
  using V = HandshakeGate::Verdict;
  const Case cases[] = {
      {"initiation with our mac1", message(kTypeInitiation, init::kSize, node.pub, 1), V::kAdmit},
      {"response with our mac1", message(kTypeResponse, resp::kSize, node.pub, 2), V::kAdmit},
      {"one bit of mac1 off", message(kTypeInitiation, init::kSize, node.pub, 3, true), V::kDrop},
      {"mac1 for another node", message(kTypeInitiation, init::kSize, other, 4), V::kDrop},
      {"initiation one byte short",
       [&] {
         auto m = message(kTypeInitiation, init::kSize, node.pub, 5);
         m.pop_back();
         return m;
       }(),
       V::kDrop},
      {"transport type", message(kTypeTransport, init::kSize, node.pub, 6), V::kDrop},
  };
  std::array<uint8_t, cookie_msg::kSize> reply{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate.check(c.msg, source(1, 1000), 5s, reply), c.want);
  }
  EXPECT_FALSE(gate.under_load(5s));
}

TEST(HandshakeGate, UnderLoadCookieRoundTrip) {
  Node node;
  HandshakeGate gate(node.pub);
  std::array<uint8_t, cookie_msg::kSize> reply{};
  using V = HandshakeGate::Verdict;
  const auto t0 = std::chrono::nanoseconds(1000h);
  // 128 valid messages in a second are no load; the 129th is.
  for (int i = 0; i < HandshakeGate::kLoadThreshold; ++i) {
    auto m = message(kTypeInitiation, init::kSize, node.pub, static_cast<uint8_t>(i));
    ASSERT_EQ(gate.check(m, source(200, static_cast<uint16_t>(i)), t0 + i * 1ms, reply), V::kAdmit);
  }
  EXPECT_FALSE(gate.under_load(t0 + 999ms));
  // Invalid ones do not count.
  for (int i = 0; i < 50; ++i) {
    auto m = message(kTypeInitiation, init::kSize, node.pub, 7, true);
    ASSERT_EQ(gate.check(m, source(201, 1), t0 + 999ms, reply), V::kDrop);
  }
  EXPECT_FALSE(gate.under_load(t0 + 999ms));

  auto msg = message(kTypeInitiation, init::kSize, node.pub, 0x55);
  const auto t1 = t0 + 999ms;
  ASSERT_EQ(gate.check(msg, source(7, 51820), t1, reply), V::kCookieReply);
  EXPECT_TRUE(gate.under_load(t1));

  // The reply: type 3, the initiation's sender index, a nonce, the sealed cookie.
  EXPECT_EQ(load32(reply.data()), kTypeCookieReply);
  EXPECT_EQ(load32(reply.data() + cookie_msg::kReceiver), load32(msg.data() + init::kSender));
  const Bytes32 cookie_key = crypto::blake2s({crypto::as_bytes(kLabelCookie), node.pub});
  Bytes16 cookie{};
  ASSERT_TRUE(crypto::xaead_open(cookie_key, std::span(reply).subspan<cookie_msg::kNonce, 24>(),
                                 std::span(reply).subspan(cookie_msg::kCookie, 32),
                                 std::span(msg).subspan(init::kMac1, 16), cookie.data()));
  // Sealed with the answered mac1 as AD: another mac1 does not open it.
  std::vector<uint8_t> other_ad(msg.begin() + init::kMac1, msg.begin() + init::kMac1 + 16);
  other_ad[0] ^= 1;
  Bytes16 ignored{};
  EXPECT_FALSE(crypto::xaead_open(cookie_key, std::span(reply).subspan<cookie_msg::kNonce, 24>(),
                                  std::span(reply).subspan(cookie_msg::kCookie, 32), other_ad,
                                  ignored.data()));

  // Each reply has a fresh nonce, the same cookie for the same source.
  std::array<uint8_t, cookie_msg::kSize> reply2{};
  ASSERT_EQ(gate.check(msg, source(7, 51820), t1, reply2), V::kCookieReply);
  EXPECT_NE(std::vector<uint8_t>(reply.begin() + 8, reply.begin() + 32),
            std::vector<uint8_t>(reply2.begin() + 8, reply2.begin() + 32));

  // The sender's resend carries mac2 = MAC(cookie, msg up to mac2).
  auto resend = msg;
  const Bytes16 mac2 = crypto::blake2s_mac16(cookie, {std::span(resend).first(init::kMac2)});
  std::copy(mac2.begin(), mac2.end(), resend.begin() + init::kMac2);
  struct Case {
    std::string_view name;
    std::array<uint8_t, 6> from;
    V want;
  };
  const Case cases[] = {
      {"the address the cookie was made for", source(7, 51820), V::kAdmit},
      {"another port", source(7, 51821), V::kCookieReply},
      {"another address", source(8, 51820), V::kCookieReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate.check(resend, c.from, t1 + 1ms, reply2), c.want);
  }
  // A bad mac1 under load is dropped without a reply.
  EXPECT_EQ(gate.check(message(kTypeInitiation, init::kSize, node.pub, 8, true), source(9, 1), t1,
                       reply2),
            V::kDrop);

  // The cookie secret lives 120 s: after that the old mac2 earns a new cookie.
  for (int i = 0; i <= HandshakeGate::kLoadThreshold; ++i) {
    auto m = message(kTypeInitiation, init::kSize, node.pub, static_cast<uint8_t>(i));
    (void)gate.check(m, source(200, 1), t1 + 121s, reply2);
  }
  ASSERT_TRUE(gate.under_load(t1 + 121s));
  EXPECT_EQ(gate.check(resend, source(7, 51820), t1 + 121s, reply2), V::kCookieReply);

  // Load ends a second after the last second that held it.
  EXPECT_TRUE(gate.under_load(t1 + 121s + 999ms));
  EXPECT_FALSE(gate.under_load(t1 + 122s));
  EXPECT_EQ(gate.check(msg, source(7, 51820), t1 + 122s, reply2), V::kAdmit);
}

}  // namespace
}  // namespace vpn::wgproto
