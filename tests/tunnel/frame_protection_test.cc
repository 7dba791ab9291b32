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

// Answers of the reference script, one per command line, in one run (starting Python is slow).
std::vector<std::string> reference(const std::vector<std::string>& commands) {
  testing::TempDir tmp;
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  testing::write_file(tmp.file("commands"), input);
  std::string out = testing::run_capture(std::string(testing::kPython) + " " VPN_SOURCE_DIR
                                         "/tests/tunnel/aead_reference.py < " + tmp.file("commands"));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  EXPECT_EQ(lines.size(), commands.size());
  lines.resize(commands.size());
  return lines;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FrameProtection, KeyIsHmacOfTheLabelUnderTheToken) {
  EXPECT_EQ(kFrameKeyLabel.size(), 30u);
  std::string long_token(65, 'k');  // longer than the HMAC block: hashed first
  auto want = reference({"key tun-secret", "key " + long_token});
  EXPECT_EQ(hex(derive_frame_key("tun-secret").bytes()), want[0]);
  EXPECT_EQ(hex(derive_frame_key(long_token).bytes()), want[1]);
}

TEST(FrameProtection, KnownAnswersBothWays) {
  FrameKey key = derive_frame_key("tun-secret");
  std::string k = hex(key.bytes());
  std::array<uint8_t, kNonceBytes> nonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::array<uint8_t, kNonceBytes> other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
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
  // Per case: Python seals with our fixed nonce, opens our fixed-nonce and random-nonce seals,
  // and seals with another nonce for us to open.
  std::vector<std::string> commands;
  std::vector<std::vector<uint8_t>> fixed, random;
  for (const auto& c : cases) {
    fixed.emplace_back();
    seal_append_with_nonce(key, nonce, c.plain, fixed.back());
    random.emplace_back();
    seal_append(key, c.plain, random.back());
    commands.push_back("seal " + k + " " + hex(nonce) + " " + hex(c.plain));
    commands.push_back("open " + k + " " + hex(fixed.back()));
    commands.push_back("open " + k + " " + hex(random.back()));
    commands.push_back("seal " + k + " " + hex(other) + " " + hex(c.plain));
  }
  auto answers = reference(commands);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixed[i].size(), c.plain.size() + 28);
    EXPECT_EQ(hex(fixed[i]), answers[4 * i]);
    EXPECT_EQ(answers[4 * i + 1], hex(c.plain));
    EXPECT_EQ(answers[4 * i + 2], hex(c.plain));
    auto opened = open(key, unhex(answers[4 * i + 3]));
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
