// Frame protection against an independent implementation (Python's cryptography package), and
// the sealed format's edge cases.
#include "tunnel/frame_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/test_support.h"

namespace vpn::tunnel {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s.empty() ? "-" : s;
}

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string reference(const std::string& args) {
  std::string out = testing::run_capture(std::string(testing::kPython) + " " VPN_SOURCE_DIR
                                         "/tests/tunnel/aead_reference.py " + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FrameProtection, KeyIsHmacOfTheLabelUnderTheToken) {
  EXPECT_EQ(kFrameKeyLabel.size(), 30u);
  for (std::string token : {std::string("tun-secret"), std::string(65, 'k')}) {  // the second is hashed first
    SCOPED_TRACE(token);
    EXPECT_EQ(hex(derive_frame_key(token).bytes()), reference("key " + token));
  }
}

TEST(FrameProtection, KnownAnswersBothWays) {
  FrameKey key = derive_frame_key("tun-secret");
  std::array<uint8_t, kNonceBytes> nonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  struct Case {
    std::string_view name;
    std::vector<uint8_t> plain;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"one block and one", std::vector<uint8_t>(65, 0xa5)},
      {"http answer", bytes("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sealed;
    seal_append_with_nonce(key, nonce, c.plain, sealed);
    EXPECT_EQ(sealed.size(), c.plain.size() + 28);
    // Python seals the same: the same bytes; and Python opens ours.
    EXPECT_EQ(hex(sealed), reference("seal " + hex(key.bytes()) + " " + hex(nonce) + " " + hex(c.plain)));
    EXPECT_EQ(reference("open " + hex(key.bytes()) + " " + hex(sealed)), hex(c.plain));
    // A random-nonce seal of ours opens in Python; a seal of Python's opens here.
    std::vector<uint8_t> random_sealed;
    seal_append(key, c.plain, random_sealed);
    EXPECT_EQ(reference("open " + hex(key.bytes()) + " " + hex(random_sealed)), hex(c.plain));
    std::array<uint8_t, kNonceBytes> other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
    auto theirs = unhex(reference("seal " + hex(key.bytes()) + " " + hex(other) + " " + hex(c.plain)));
    auto opened = open(key, theirs);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(FrameProtection, EveryFlippedBitAndShortPayloadRefused) {
  FrameKey key = derive_frame_key("tun-secret");
  std::vector<uint8_t> sealed;
  seal_append(key, bytes("GET /api/v1/status"), sealed);
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    auto damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(open(key, damaged).has_value()) << "bit " << bit;
  }
  std::vector<uint8_t> empty_sealed;
  seal_append(key, {}, empty_sealed);
  ASSERT_EQ(empty_sealed.size(), 28u);
  EXPECT_EQ(open(key, empty_sealed), std::vector<uint8_t>{});
  EXPECT_FALSE(open(key, std::span(empty_sealed).first(27)).has_value());
  EXPECT_FALSE(open(derive_frame_key("other"), sealed).has_value());
}

TEST(FrameProtection, TwoSealsOfOnePlaintextDiffer) {
  FrameKey key = derive_frame_key("tun-secret");
  std::vector<uint8_t> a, b;
  seal_append(key, bytes("same"), a);
  seal_append(key, bytes("same"), b);
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector(a.begin(), a.begin() + 12), std::vector(b.begin(), b.begin() + 12));
}

}  // namespace
}  // namespace vpn::tunnel
