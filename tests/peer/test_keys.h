// Deterministic key pairs for peer tests: private key i is 32 bytes of value i.
#pragma once

#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/crypto.h"

namespace vpn::peer::testing {

inline crypto::SecretKey private_key(uint8_t i) {
  crypto::Bytes32 b;
  b.fill(i);
  return crypto::SecretKey(b);
}

inline crypto::Bytes32 public_key(uint8_t i) {
  auto pub = crypto::x25519_public(private_key(i));
  EXPECT_TRUE(pub.ok());
  return *pub;
}

inline std::string key_text(uint8_t i) { return base64::encode(public_key(i)); }

}  // namespace vpn::peer::testing
