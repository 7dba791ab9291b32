// The WireGuard primitives on OpenSSL 3: BLAKE2s HASH, keyed BLAKE2s MAC (16 bytes), HMAC-BLAKE2s
// and the KDF built on it, ChaCha20-Poly1305 with reusable contexts, XChaCha20-Poly1305 (HChaCha20
// plus ChaCha20-Poly1305, which OpenSSL lacks) and TAI64N timestamps.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "util/crypto.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vpn::crypto {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes12 = std::array<uint8_t, 12>;
using Bytes24 = std::array<uint8_t, 24>;
using ByteSpans = std::initializer_list<std::span<const uint8_t>>;

inline constexpr size_t kAeadTagSize = 16;

// HASH: unkeyed BLAKE2s-256 over the concatenation of `parts`.
Bytes32 blake2s(ByteSpans parts);

// MAC: keyed BLAKE2s with a 16-byte digest (the length is a BLAKE2s parameter, so this is not a
// truncated BLAKE2s-256). Keys of 16 or 32 bytes.
Bytes16 blake2s_mac16(std::span<const uint8_t> key, ByteSpans parts);

// HMAC (RFC 2104) over BLAKE2s-256, block 64 bytes.
Bytes32 hmac_blake2s(std::span<const uint8_t> key, ByteSpans parts);

// KDF1..KDF3: HKDF with the chaining key as salt and an empty info string; outputs of 32 bytes.
void kdf(std::span<const uint8_t> chaining_key, std::span<const uint8_t> input,
         std::span<SecretKey> outputs);

// ChaCha20-Poly1305 (RFC 8439) under one key, for one direction. The context is set up once and
// only the nonce changes per message, so sealing or opening allocates nothing. The 12-byte nonce is
// four zero bytes and the counter as u64 little-endian. Not thread-safe.
class ChaChaPoly {
 public:
  enum class Direction { kSeal, kOpen };
  ChaChaPoly(std::span<const uint8_t, 32> key, Direction direction);
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ~ChaChaPoly();

  bool ok() const { return ctx_ != nullptr; }
  // out receives plaintext.size() + 16 bytes (ciphertext then tag). Only on a kSeal context.
  bool seal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
            uint8_t* out);
  // sealed = ciphertext ‖ tag; out receives sealed.size() - 16 bytes. False when the tag does not
  // verify (out then holds garbage the caller must not use). Only on a kOpen context.
  bool open(uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
            uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Direction direction_;
};

// One-shot AEAD with a fresh key (handshake messages); uses a per-thread context.
bool aead_seal(std::span<const uint8_t, 32> key, uint64_t counter,
               std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out);
bool aead_open(std::span<const uint8_t, 32> key, uint64_t counter, std::span<const uint8_t> sealed,
               std::span<const uint8_t> ad, uint8_t* out);
// The same with an explicit 12-byte nonce (tunnel frames carry a random one).
bool aead_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
               std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out);
bool aead_open(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
               std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out);

// HChaCha20(key, 16-byte nonce): the XChaCha20 subkey.
Bytes32 hchacha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce);

// XChaCha20-Poly1305: subkey from HChaCha20 over nonce[0..16), then ChaCha20-Poly1305 with the
// nonce 0000 ‖ nonce[16..24).
bool xaead_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce,
                std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out);
bool xaead_open(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce,
                std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out);

// TAI64N label of a UNIX time: u64 BE (2^62 + 10 + seconds) ‖ u32 BE nanoseconds, the nanoseconds
// rounded down to a multiple of 2^24 as WireGuard peers do (it hides the clock's fine bits).
Bytes12 tai64n(std::chrono::nanoseconds unix_time);

}  // namespace vpn::crypto
