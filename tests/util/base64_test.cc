/*
 * Drives the standard and URL-safe Base64 codecs with fixed tables and compares whole strings,
 * error texts included. Valid input goes through encode and then back through decode, so a fault
 * in one direction cannot hide behind the other. Refusals are checked by exact message, which
 * makes the wording, the decimal symbol code and the zero-based offset part of what the decoders
 * must keep.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpn::base64 {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648VectorsBothWays) {
  struct Case {
    std::string_view plain, std_text, url_text;
  };
  // The last row encodes bytes fb ff, whose six-bit groups are 62, 63 and 60. The first two are
  // where the alphabets differ, giving "+/" in one and "-_" in the other.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.std_text));
    EXPECT_EQ(encode(bytes(c.plain)), c.std_text);
    EXPECT_EQ(encode_url(bytes(c.plain)), c.url_text);
    auto d = decode(c.std_text);
    ASSERT_TRUE(d.ok()) << d.error_text();
    EXPECT_EQ(*d, bytes(c.plain));
    auto u = decode_url(c.url_text);
    ASSERT_TRUE(u.ok()) << u.error_text();
    EXPECT_EQ(*u, bytes(c.plain));
  }
}

TEST(Base64, StandardDecoderRefusesWithExactText) {
  struct Case {
    std::string_view name, text, want;
  };
  // Length errors count symbols without the padding, so "Z===" reports 1. Trailing bits must be
  // zero: in "Zh==" the h is value 33, binary 100001, and its low four bits belong to no byte.
  const Case cases[] = {
      {"bad symbol", "Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"url symbol in standard text", "Zm9-", "Invalid symbol 45, offset 3."},
      {"space inside", "Zm 9v", "Invalid symbol 32, offset 2."},
      {"symbol after padding", "Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"one symbol", "Z===", "Invalid input length: 1"},
      {"five symbols", "Zm9vY", "Invalid input length: 5"},
      {"missing padding", "Zg", "Invalid padding"},
      {"short padding", "Zg=", "Invalid padding"},
      {"extra padding", "Zm8==", "Invalid padding"},
      {"padding after full block", "Zm9v=", "Invalid padding"},
      {"non-zero trailing bits", "Zh==", "Invalid last symbol 104, offset 1."},
      {"non-zero trailing bits, 2 bytes", "Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), c.want);
  }
}

TEST(Base64, KeyTextIsExactly44CharactersWithOnePad) {
  // 32 bytes are ten full groups of three plus two left over: 40 symbols, then three symbols and
  // one pad.
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string text = encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_NE(text[42], '=');
  EXPECT_EQ(*decode(text), key);
  // A 43-character form without the pad is refused.
  EXPECT_EQ(decode(text.substr(0, 43)).error_text(), "Invalid padding");
}

TEST(Base64, UrlDecoderRefusesPaddingAndStandardSymbols) {
  // Here '=' is refused as an ordinary bad symbol, not as wrong padding.
  EXPECT_EQ(decode_url("Zg==").error_text(), "Invalid symbol 61, offset 2.");
  EXPECT_EQ(decode_url("+/8").error_text(), "Invalid symbol 43, offset 0.");
  EXPECT_EQ(decode_url("Zh").error_text(), "Invalid last symbol 104, offset 1.");
  EXPECT_EQ(decode_url("Z").error_text(), "Invalid input length: 1");
}

}  // namespace
}  // namespace vpn::base64
