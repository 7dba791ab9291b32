// End-to-end protection of tunnel DATA payloads: the frame key derived from the tunnel token, and
// seal/open with ChaCha20-Poly1305 under a fresh random nonce per frame. Sealed payload layout:
// nonce (12) ‖ ciphertext (plaintext length) ‖ tag (16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/crypto.h"

namespace vpn::tunnel {

// The HMAC message of the key derivation. A tunnel service derives the same key with the same
// 30 bytes; changing them breaks every sealed stream.
inline constexpr std::string_view kFrameKeyLabel = "vpn-server tunnel frame key v1";
static_assert(kFrameKeyLabel.size() == 30);

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSealOverhead = kNonceBytes + kTagBytes;  // 28

using FrameKey = crypto::SecretKey;

// HMAC-SHA-256(key = token bytes, message = kFrameKeyLabel).
FrameKey derive_frame_key(std::string_view tunnel_token);

// Appends nonce ‖ ciphertext ‖ tag to `out` (plaintext.size() + 28 bytes). The nonce comes from
// the operating system's random source; when that fails the process stops with "rand".
void seal_append(const FrameKey& key, std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);

// The same with the caller's nonce (known-answer tests).
void seal_append_with_nonce(const FrameKey& key, std::span<const uint8_t, kNonceBytes> nonce,
                            std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);

// The plaintext, or nullopt for a payload shorter than 28 bytes or one whose tag does not verify.
std::optional<std::vector<uint8_t>> open(const FrameKey& key, std::span<const uint8_t> sealed);

}  // namespace vpn::tunnel
