// The handshake, transport and cookie known answers of the protocol sheet: an initiation that
// wireguard-go accepted byte for byte, the response and keys for fixed ephemerals, transport
// messages and a cookie reply. Built in both directions and checked against the bytes.
#include "wgproto/noise.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"
#include "wgproto/cookie.h"

namespace vpn::wgproto {
namespace {

using testing::arr;
using testing::from_hex;
using testing::to_hex;

// Fields in wire order: type 1 and sender index 0x01020304, both little-endian; the 32-byte
// ephemeral; the sealed static key, 32 + 16 tag bytes, split over two literals; the sealed
// timestamp, 12 + 16; mac1; and mac2, zero because no cookie is held. That makes 8 + 32 + 48 + 28
// + 16 + 16 = 148 bytes.
const char* kInitiation =
    "01000000 04030201"
    "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466"
    "158a0e4ca242d151ca97ab90159a98b67e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581"
    "ed"
    "36346bfa47ac3a122139f893fe27e987f67b0444a237059eb74302a6"
    "81bb760b5ceeeacc651455c668b72978"
    "00000000000000000000000000000000";
// Type 2, the responder's index 0x05060708, then the initiator's index echoed back; after them the
// ephemeral, a bare 16-byte tag over an empty payload, mac1 and a zero mac2: 12 + 32 + 16 + 16 +
// 16 = 92 bytes.
const char* kResponse =
    "02000000 08070605 04030201"
    "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49"
    "c81a0d105ca9c6b4b8bf80770a6dd141"
    "86fc959856df5794d091cbf3e1f8857f"
    "00000000000000000000000000000000";
// Both keys are named from the initiator's side, so the responder must hold the same two values
// with send and receive swapped.
const char* kInitiatorSend = "c5f330b6dc92c8bd4124800733b33cd9d7e5dd2ac8c782e1b558f9b2b60804d8";
const char* kInitiatorReceive = "df0e53eac779a4c1ab023907c8dda549efdbf8ca9a4ce931ba1d27a2a8be73f9";

// Fixed inputs for both roles. The ephemerals and the timestamp are normally fresh for each
// handshake; pinning them is what makes the output repeatable. The public keys must stay in step
// with their private keys, or the two sides derive different secrets.
struct Keys {
  SecretKey i_priv{arr<32>("010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392")};
  Bytes32 i_pub = arr<32>("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  SecretKey r_priv{arr<32>("21253fe547699753e81ad5899df33483fb8fa5aabf668562ffc9af4bcfe08689")};
  Bytes32 r_pub = arr<32>("5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  SecretKey i_eph{arr<32>("414f76f712e18be1b6a4eba9e4f245c935332761ed6c9628c36d5aada48fc164")};
  SecretKey r_eph{arr<32>("616fb2f95922b1a07344ad49ba54d328cec054511c808c239ae69f1f42048e1f")};
  SecretKey no_psk;
  Bytes12 timestamp = arr<12>("400000005e0be10a00000000");
};

TEST(NoiseKat, InitiationBuiltByteForByte) {
  Keys k;
  std::array<uint8_t, init::kSize> msg{};
  InitiatorHandshake hs;
  ASSERT_TRUE(
      write_initiation(k.i_priv, k.i_pub, k.r_pub, k.i_eph, k.timestamp, 0x01020304, msg, hs));
  // The MACs go in last because mac1 covers all the bytes before it. The null cookie leaves mac2
  // zero, as the vector expects.
  write_macs(msg, kInitiationMacs, mac1_key_for(k.r_pub), nullptr);
  EXPECT_EQ(to_hex(msg), to_hex(from_hex(kInitiation)));
  // The chaining key and hash never appear on the wire, yet read_response continues from them, so
  // they are checked on their own.
  EXPECT_EQ(to_hex(hs.chaining.bytes()),
            "643693a7636a42b588f115bc0aae9a1db8432634b2e8d96ed67d308e74e132f5");
  EXPECT_EQ(to_hex(hs.hash.bytes()),
            "f50903564294681d22afebe663e338b02dbd0ac24722396172cec0285965c147");
}

TEST(NoiseKat, ResponderOpensInitiationAndBuildsResponse) {
  Keys k;
  auto msg = arr<init::kSize>(kInitiation);
  EXPECT_TRUE(mac1_valid(msg, kInitiationMacs, mac1_key_for(k.r_pub)));
  EXPECT_FALSE(mac1_valid(msg, kInitiationMacs, mac1_key_for(k.i_pub)));  // keyed by the receiver
  ConsumedInitiation opened;
  // Opening takes two steps that share `opened`: the static key first, which tells who is calling,
  // then the timestamp, which relies on the state the first step left there. write_response
  // carries on from the same object.
  ASSERT_TRUE(open_initiation_static(k.r_priv, k.r_pub, msg, opened));
  EXPECT_EQ(opened.initiator_static, k.i_pub);
  ASSERT_TRUE(open_initiation_timestamp(k.r_priv, msg, opened));
  EXPECT_EQ(opened.timestamp, k.timestamp);
  EXPECT_EQ(opened.sender, 0x01020304u);

  std::array<uint8_t, resp::kSize> response{};
  TransportKeys keys;
  ASSERT_TRUE(write_response(opened, k.r_eph, k.no_psk, 0x05060708, response, keys));
  write_macs(response, kResponseMacs, mac1_key_for(k.i_pub), nullptr);
  EXPECT_EQ(to_hex(response), to_hex(from_hex(kResponse)));
  // Crossed on purpose: what the initiator sends with is what the responder receives with.
  EXPECT_EQ(to_hex(keys.receive.bytes()), kInitiatorSend);
  EXPECT_EQ(to_hex(keys.send.bytes()), kInitiatorReceive);
}

TEST(NoiseKat, InitiatorReadsResponse) {
  Keys k;
  std::array<uint8_t, init::kSize> msg{};
  InitiatorHandshake hs;
  ASSERT_TRUE(
      write_initiation(k.i_priv, k.i_pub, k.r_pub, k.i_eph, k.timestamp, 0x01020304, msg, hs));
  auto response = arr<resp::kSize>(kResponse);
  EXPECT_TRUE(mac1_valid(response, kResponseMacs, mac1_key_for(k.i_pub)));
  TransportKeys keys;
  ASSERT_TRUE(read_response(hs, k.i_priv, k.no_psk, response, keys));
  EXPECT_EQ(to_hex(keys.send.bytes()), kInitiatorSend);
  EXPECT_EQ(to_hex(keys.receive.bytes()), kInitiatorReceive);

  // Negative vectors: every sealed or mixed-in part matters.
  struct Case {
    std::string_view name;
    // Offset of the byte to damage; kEmpty + 15 is the last byte of the 16-byte tag.
    size_t flip;
  } cases[] = {{"ephemeral", resp::kEphemeral + 5}, {"empty tag", resp::kEmpty + 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = response;
    bad[c.flip] ^= 0x01;
    EXPECT_FALSE(read_response(hs, k.i_priv, k.no_psk, bad, keys));
  }
  // The PSK is mixed into the key that checks the empty tag, so a mismatch shows up as a failed
  // open.
  SecretKey psk{arr<32>("01")};
  EXPECT_FALSE(read_response(hs, k.i_priv, psk, response, keys));  // a PSK the responder lacks
}

TEST(NoiseKat, TamperedInitiationIsRefused) {
  Keys k;
  struct Case {
    std::string_view name;
    size_t flip;
    // Whether the static key still opens. It is sealed under a key derived from the ephemeral, so
    // damage to either stops the first step; a damaged timestamp comes later and fails only in the
    // second.
    bool static_ok;
  } cases[] = {
      {"ephemeral", init::kEphemeral, false},
      {"static", init::kStatic + 3, false},
      {"timestamp", init::kTimestamp + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = arr<init::kSize>(kInitiation);
    msg[c.flip] ^= 0x80;
    ConsumedInitiation opened;
    EXPECT_EQ(open_initiation_static(k.r_priv, k.r_pub, msg, opened), c.static_ok);
    if (c.static_ok) {
      EXPECT_FALSE(open_initiation_timestamp(k.r_priv, msg, opened));
    }
    // mac1 covers all three fields, so it fails even where the static key opened.
    EXPECT_FALSE(mac1_valid(msg, kInitiationMacs, mac1_key_for(k.r_pub)));
  }
}

TEST(TransportKat, KeepaliveAndIcmp) {
  auto send_key = arr<32>(kInitiatorSend);
  crypto::ChaChaPoly sealer(send_key, crypto::ChaChaPoly::Direction::kSeal);
  std::array<uint8_t, 16> tag{};
  // Counter 0 with no plaintext yields just the tag; behind a 16-byte transport header that is the
  // 32-byte keepalive.
  ASSERT_TRUE(sealer.seal(0, {}, {}, tag.data()));
  EXPECT_EQ(to_hex(tag), "fd3ffdf38f1bfad20a6fdb169d83d3d3");

  auto icmp = from_hex(
      "4500002c00004000400126350a4d00020a4d00010800e6711234000177675f636865636b2d7061796c6f6164");
  ASSERT_EQ(icmp.size(), 44u);
  // Plaintext is zero-padded to a multiple of 16 before sealing: 44 becomes 48, and the tag brings
  // the output to 64. The IP header's total length, 0x002c = 44, lets the receiver trim the
  // padding.
  icmp.resize(48, 0);
  std::vector<uint8_t> sealed(64);
  // The counter is the nonce, so it moves on to 1 under the same key.
  ASSERT_TRUE(sealer.seal(1, icmp, {}, sealed.data()));
  EXPECT_EQ(to_hex(sealed),
            "d2b8606b6b82dcdfcbed2ffd1c5b7c4b49711e848df1e46e9691bd95ee5585a334591ad5e2036d664db109"
            "fffadcb5249783b7f13469a244f549d36270a2bb85");
}

TEST(CookieKat, ReplyOpensAndMac2Matches) {
  Keys k;
  // Not const: write_macs fills in its mac2 at the end of the test.
  auto initiation = arr<init::kSize>(kInitiation);
  auto reply = arr<cookie_msg::kSize>(
      "0300000004030201000102030405060708090a0b0c0d0e0f1011121314151617"
      "04d443653cda5347908cb4c9ae5a3060f4e4981248b1b43499257502cf0c3f77");
  auto cookie = arr<16>("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
  // Building: XAEAD under the replier's cookie key with the answered mac1 as AD.
  std::array<uint8_t, 32> sealed{};
  // The nonce comes from the vector, bytes 8 to 31 of the reply, so the sealed result can be
  // compared with bytes 32 to 63: 16 of cookie and 16 of tag.
  ASSERT_TRUE(crypto::xaead_seal(cookie_key_for(k.r_pub), std::span(reply).subspan<8, 24>(), cookie,
                                 std::span(initiation).subspan<init::kMac1, 16>(), sealed.data()));
  EXPECT_EQ(to_hex(sealed), to_hex(std::span(reply).subspan(32)));

  // Receiving: the initiator remembers the mac1 it sent and opens the reply.
  const std::chrono::nanoseconds now = std::chrono::hours(1);
  CookieJar jar;
  EXPECT_FALSE(jar.consume_reply(reply, cookie_key_for(k.r_pub), now));  // nothing sent yet
  // Records the mac1 just sent, which the reply needs as AD. The refused wrong-key attempt below
  // must not use it up, since the right key still has to work afterwards.
  jar.on_sent(initiation, kInitiationMacs);
  EXPECT_FALSE(jar.consume_reply(reply, cookie_key_for(k.i_pub), now));  // wrong key
  ASSERT_TRUE(jar.consume_reply(reply, cookie_key_for(k.r_pub), now));
  const Bytes16* got = jar.fresh_cookie(now);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, cookie);
  // With a cookie, mac2 is computed too. It covers mac1, so mac1 has to be in place first.
  write_macs(initiation, kInitiationMacs, mac1_key_for(k.r_pub), got);
  EXPECT_EQ(to_hex(std::span(initiation).subspan(init::kMac2, 16)),
            "b696b817703711743f8fac1b66db1ce4");
  // The end of the lifetime is exclusive: one nanosecond before it the cookie is still returned,
  // at exactly kCookieFreshFor the result is null.
  EXPECT_NE(jar.fresh_cookie(now + kCookieFreshFor - std::chrono::nanoseconds(1)), nullptr);
  EXPECT_EQ(jar.fresh_cookie(now + kCookieFreshFor), nullptr);
}

}  // namespace
}  // namespace vpn::wgproto
