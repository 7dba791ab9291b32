/*
 * Compares the crypto primitives with published test vectors and checks the properties that
 * vectors cannot show: refusal of a degenerate key exchange, equality over unequal lengths, and
 * wiping of secrets. Expected values are written as hex text and turned into bytes by the two
 * helpers below.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpn::crypto {
namespace {

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Takes two digits at a time; a final odd digit is dropped, so "abc" yields the single byte ab.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The text must hold at most 64 digits, because the copy does not check the size of b. Shorter
// text leaves the tail zero.
Bytes32 hex32(std::string_view h) {
  Bytes32 b{};
  auto v = hex(h);
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

// RFC 7748 section 6.1.
TEST(Crypto, X25519Rfc7748) {
  SecretKey alice(hex32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  SecretKey bob(hex32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  auto alice_pub = x25519_public(alice);
  auto bob_pub = x25519_public(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(*alice_pub, hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(*bob_pub, hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Bytes32 shared =
      hex32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same secret from their own private key and the other's public key.
  EXPECT_EQ(*x25519(alice, *bob_pub), shared);
  EXPECT_EQ(*x25519(bob, *alice_pub), shared);
}

TEST(Crypto, X25519RefusesSmallOrderPoint) {
  SecretKey alice(hex32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  // The all-zero point has small order and would give an all-zero shared secret whatever the
  // private key, so the exchange must report an error.
  Bytes32 zero{};
  EXPECT_FALSE(x25519(alice, zero).ok());
}

TEST(Crypto, Sha256AndHmacKnownAnswers) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256(as_bytes(abc)),
            hex32("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(sha256({}), hex32("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?")),
            hex32("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(Crypto, ConstantTimeEquality) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Covers a difference in the last character, in length and in case, plus empty against
  // non-empty.
  const Case cases[] = {{"", "", true},          {"token", "token", true}, {"token", "tokem", false},
                        {"token", "token1", false}, {"", "x", false},        {"Token", "token", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(ct_equal(c.a, c.b), c.want);
  }
}

TEST(Crypto, RandomBytesFillAndDiffer) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a).ok());
  ASSERT_TRUE(random_bytes(b).ok());
  EXPECT_NE(a, b);
}

TEST(Crypto, SecretKeyWipesOnDestruction) {
  // The storage outlives the object placed in it, so its bytes can still be inspected after the
  // destructor runs. The nonzero fill ensures that zeros found there come from the wipe.
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  Bytes32 ones;
  ones.fill(0xAB);
  auto* key = new (storage) SecretKey(ones);
  key->~SecretKey();
  // Checks the full object size, so any further member of SecretKey would have to end up zero too.
  for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace vpn::crypto
