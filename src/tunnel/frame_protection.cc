// Frame key derivation and the AEAD seal/open of DATA payloads. The tag check inside the AEAD is
// OpenSSL's constant-time comparison.
#include "tunnel/frame_protection.h"

#include "util/crypto_wg.h"
#include "util/log.h"

namespace vpn::tunnel {

FrameKey derive_frame_key(std::string_view tunnel_token) {
  return FrameKey(crypto::hmac_sha256(crypto::as_bytes(tunnel_token), crypto::as_bytes(kFrameKeyLabel)));
}

void seal_append_with_nonce(const FrameKey& key, std::span<const uint8_t, kNonceBytes> nonce,
                            std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + kSealOverhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), out.begin() + static_cast<ptrdiff_t>(at));
  // Sealing with a valid key and nonce only fails when OpenSSL cannot allocate its context.
  if (!crypto::aead_seal(key.bytes(), nonce, plaintext, {}, out.data() + at + kNonceBytes)) {
    fatal("seal");
  }
}

void seal_append(const FrameKey& key, std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  std::array<uint8_t, kNonceBytes> nonce;
  if (!crypto::random_bytes(nonce)) fatal("rand");
  seal_append_with_nonce(key, nonce, plaintext, out);
}

std::optional<std::vector<uint8_t>> open(const FrameKey& key, std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverhead) return std::nullopt;
  std::vector<uint8_t> plain(sealed.size() - kSealOverhead);
  if (!crypto::aead_open(key.bytes(), sealed.first<kNonceBytes>(), sealed.subspan(kNonceBytes), {},
                         plain.data())) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace vpn::tunnel
