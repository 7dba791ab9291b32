// Known answers for the WireGuard primitives. Expected values: Python's hashlib/hmac/cryptography,
// the XChaCha draft (HChaCha20) and the protocol's published constants.
#include "util/crypto_wg.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "wgproto/cookie.h"
#include "wgproto/noise.h"

namespace vpn::crypto {
namespace {

using vpn::wgproto::testing::arr;
using vpn::wgproto::testing::from_hex;
using vpn::wgproto::testing::to_hex;

TEST(Blake2s, HashKnownAnswers) {
  struct Case {
    std::string_view name, input, want;
  } cases[] = {
      {"empty", "", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"abc", "abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // blake2s takes a list of parts and hashes them as one message; this row passes a single part.
    EXPECT_EQ(to_hex(blake2s({as_bytes(c.input)})), c.want);
  }
  // Split input hashes as one.
  EXPECT_EQ(to_hex(blake2s({as_bytes("a"), as_bytes(""), as_bytes("bc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// These values are the start of a handshake. Both ends derive them independently, so a single
// wrong byte in a label would make peers unable to talk while local round trips still passed.
TEST(Blake2s, ProtocolConstants) {
  EXPECT_EQ(to_hex(wgproto::initial_chaining_key()),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(to_hex(wgproto::initial_hash()),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  // One public key feeds both derivations; the differing results come from the separate labels
  // hashed in front of it.
  auto r_pub = arr<32>("5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  EXPECT_EQ(to_hex(wgproto::mac1_key_for(r_pub)),
            "5c5cbbfd0c782a2539047315dc2b629f825570bc6a8686d245dd060463b85e1b");
  EXPECT_EQ(to_hex(wgproto::cookie_key_for(r_pub)),
            "17728e626505a9a7054fda9a980a5209fb72714de5d9e476848ec7214cc83713");
}

TEST(Blake2s, Mac16AndHmac) {
  // Bytes 00 to 1f serve as the 32-byte key, and their first half as the 16-byte key, since the
  // MAC has to accept both lengths.
  std::vector<uint8_t> key32 =
      from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> key16(key32.begin(), key32.begin() + 16);
  // This is BLAKE2s in its own keyed mode with a 16-byte output. Key and output length enter the
  // initial state, so the result is not a prefix of a longer digest.
  EXPECT_EQ(to_hex(blake2s_mac16(key32, {as_bytes("hello world")})),
            "9dc39de6198d670172a4bf1a20c88f06");
  EXPECT_EQ(to_hex(blake2s_mac16(key16, {as_bytes("hello "), as_bytes("world")})),
            "0dcfca1efa696c299724a1aaa10318c5");
  // Not the truncated unkeyed-size digest.
  EXPECT_NE(to_hex(blake2s_mac16(key32, {as_bytes("hello world")})).substr(0, 32),
            to_hex(hmac_blake2s(key32, {as_bytes("hello world")})).substr(0, 32));
  EXPECT_EQ(to_hex(hmac_blake2s(key32, {as_bytes("hello world")})),
            "ab8de334c780c9f8619f195f50dc4653044dc0a584c7398a3b89c2a8206ee1b6");
  // Covers a key shorter than the hash block together with an empty list of parts.
  EXPECT_EQ(to_hex(hmac_blake2s(as_bytes("key"), {})),
            "67148074efc0f6741b474ef81c4d98d266e880d372fe723d2569b1d414d234be");
}

TEST(Blake2s, Kdf) {
  std::vector<uint8_t> ck =
      from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The length of the array decides how many keys are derived. In WireGuard's KDF the input is
  // first mixed into the chaining key, then the outputs are chained, with the previous one feeding
  // the next.
  SecretKey out[3];
  kdf(ck, as_bytes("input"), out);
  EXPECT_EQ(to_hex(out[0].bytes()),
            "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(to_hex(out[1].bytes()),
            "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(to_hex(out[2].bytes()),
            "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // Asking for fewer outputs must not change the earlier ones, so one key equals the first of
  // three.
  SecretKey one[1];
  kdf(ck, as_bytes("input"), one);
  EXPECT_EQ(one[0].bytes(), out[0].bytes());
}

TEST(ChaChaPoly, SealOpenKnownAnswerBothDirections) {
  auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string_view text = "Ladies and Gentlemen";
  const auto want =
      from_hex("bc811b8aaf3149c465dea2b403ef799a82c1207d8a9a53578d5273040538ba8fd778f3d9");
  // The text is 20 bytes and the tag adds 16, so the sealed message has 36.
  std::vector<uint8_t> sealed(text.size() + 16);
  // A context is bound to one key and one direction; counter and associated data are given per
  // message.
  ChaChaPoly sealer(key, ChaChaPoly::Direction::kSeal);
  ASSERT_TRUE(sealer.seal(7, as_bytes(text), as_bytes("ad"), sealed.data()));
  EXPECT_EQ(sealed, want);
  // The reusable context gives the same as the one-shot function, message after message.
  std::vector<uint8_t> again(sealed.size());
  ASSERT_TRUE(aead_seal(key, 7, as_bytes(text), as_bytes("ad"), again.data()));
  EXPECT_EQ(again, want);

  ChaChaPoly opener(key, ChaChaPoly::Direction::kOpen);
  struct Case {
    std::string_view name;
    // Index into the sealed message: 0 to 19 are ciphertext and 20 to 35 the tag, so 20 + 15 is
    // the last tag byte.
    size_t flip_byte;  // SIZE_MAX: none
    uint64_t counter;
    std::string_view ad;
    bool want_ok;
  } cases[] = {
      {"intact", SIZE_MAX, 7, "ad", true},     {"flipped tag bit", 20 + 15, 7, "ad", false},
      {"flipped text bit", 0, 7, "ad", false}, {"wrong counter", SIZE_MAX, 8, "ad", false},
      {"wrong ad", SIZE_MAX, 7, "ae", false},  {"intact after failures", SIZE_MAX, 7, "ad", true},
  };
  // The cases share one opener and their order matters: the final intact message shows that failed
  // opens leave the context usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, so a flipped bit does not carry over into the next case.
    std::vector<uint8_t> msg = want;
    if (c.flip_byte != SIZE_MAX) msg[c.flip_byte] ^= 1;
    std::vector<uint8_t> plain(text.size());
    EXPECT_EQ(opener.open(c.counter, msg, as_bytes(c.ad), plain.data()), c.want_ok);
    // Writes into the same buffer as the opener did, so the text comparison below sees the output
    // of this call.
    EXPECT_EQ(aead_open(key, c.counter, msg, as_bytes(c.ad), plain.data()), c.want_ok);
    if (c.want_ok) {
      EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
    }
  }
}

// HChaCha20 turns the key and the first 16 nonce bytes into a subkey. A round trip alone would not
// notice a mistake here, because sealing and opening would share it.
TEST(XChaCha, HChaCha20DraftVector) {
  auto key = arr<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = arr<16>("000000090000004a0000000031415927");
  EXPECT_EQ(to_hex(hchacha20(key, nonce)),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaCha, RoundTripAndTamper) {
  auto key = arr<32>("17728e626505a9a7054fda9a980a5209fb72714de5d9e476848ec7214cc83713");
  auto nonce = arr<24>("000102030405060708090a0b0c0d0e0f1011121314151617");
  auto cookie = arr<16>("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
  // Holds the 16-byte cookie followed by its 16-byte tag.
  std::array<uint8_t, 32> sealed{};
  ASSERT_TRUE(xaead_seal(key, nonce, cookie, as_bytes("ad"), sealed.data()));
  std::array<uint8_t, 16> back{};
  EXPECT_TRUE(xaead_open(key, nonce, sealed, as_bytes("ad"), back.data()));
  EXPECT_EQ(back, cookie);
  // The 24-byte nonce is used in two parts: bytes 0 to 15 derive the subkey and bytes 16 to 23 go
  // to the cipher. One byte is changed in either part to show that both are bound to the message.
  nonce[3] ^= 1;  // the HChaCha20 half of the nonce
  EXPECT_FALSE(xaead_open(key, nonce, sealed, as_bytes("ad"), back.data()));
  // Undoes the first change, so the next refusal can only come from byte 20.
  nonce[3] ^= 1;
  nonce[20] ^= 1;  // the ChaCha20 half
  EXPECT_FALSE(xaead_open(key, nonce, sealed, as_bytes("ad"), back.data()));
}

// The label is 12 big-endian bytes: eight for seconds, offset by 2^62 + 10, and four for
// nanoseconds. 1577836800 is 5e0be100 in hex, and adding 10 gives the 5e0be10a seen in the table.
TEST(Tai64n, Encoding) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string_view name;
    // The low 24 bits of the nanoseconds are cleared, so 999999999, hex 3b9ac9ff, becomes
    // 3b000000. Times within the same step of about 16.8 ms therefore encode alike, and a caller
    // cannot count on two close calls giving different labels.
    nanoseconds unix_time;
    std::string_view want;
  } cases[] = {
      {"2020-01-01", std::chrono::seconds(1577836800), "400000005e0be10a00000000"},
      {"nanoseconds below 2^24 vanish", nanoseconds(1577836800LL * 1'000'000'000 + 16'777'215),
       "400000005e0be10a00000000"},
      {"2^24 ns stays", nanoseconds(1577836800LL * 1'000'000'000 + 16'777'216),
       "400000005e0be10a01000000"},
      {"999999999 ns rounds to 0x3b000000", nanoseconds(1577836800LL * 1'000'000'000 + 999'999'999),
       "400000005e0be10a3b000000"},
      {"epoch", nanoseconds(0), "400000000000000a00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(tai64n(c.unix_time)), c.want);
  }
}

}  // namespace
}  // namespace vpn::crypto
