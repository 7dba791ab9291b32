// Cryptographic primitives on OpenSSL: the random source, X25519, SHA-256, HMAC-SHA-256,
// constant-time comparison and secure wiping. The only place outside the TLS client and the
// WireGuard primitives that talks to OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vpn::crypto {

using Bytes32 = std::array<uint8_t, 32>;

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, size_t len);

// A 32-byte secret (a private key, a chaining key) that wipes itself when it dies.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(const Bytes32& b) : bytes_(b) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { wipe(bytes_.data(), bytes_.size()); }

  const Bytes32& bytes() const { return bytes_; }
  Bytes32& bytes() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

 private:
  Bytes32 bytes_;
};

// Fills `out` from the operating system's random source (getrandom). Fails only when the kernel
// refuses, which callers at start-up treat as fatal.
Result<void> random_bytes(std::span<uint8_t> out);

// X25519(private, base point): the WireGuard public key. The scalar is clamped on a copy.
Result<Bytes32> x25519_public(const SecretKey& priv);

// X25519(private, peer public). Fails for an all-zero result (small-order point).
Result<Bytes32> x25519(const SecretKey& priv, const Bytes32& peer_public);

Bytes32 sha256(std::span<const uint8_t> data);
Bytes32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Constant-time equality: the time depends on the lengths only, never on the contents.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool ct_equal(std::string_view a, std::string_view b);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vpn::crypto
