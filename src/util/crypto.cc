// OpenSSL-backed primitives.
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vpn::crypto {
namespace {

// Wraps OpenSSL's X25519, SHA-256 and HMAC-SHA-256 and the kernel's random source behind
// fixed-size arrays and Result values. The deleters let unique_ptr release OpenSSL handles on
// every return path, early errors included. Both X25519 functions turn the raw scalar into a
// handle through private_pkey and test it for null before use. No call leaves state behind for the
// next.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

PkeyPtr private_pkey(const SecretKey& priv) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
}

}  // namespace

void wipe(void* data, size_t len) { OPENSSL_cleanse(data, len); }

Result<void> random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the part still
    // unfilled.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal that arrives before any byte was delivered is no failure; the same request is
      // repeated.
      if (errno == EINTR) continue;
      return Error{std::string("random source failed: ") + std::strerror(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<Bytes32> x25519_public(const SecretKey& priv) {
  PkeyPtr key = private_pkey(priv);
  if (!key) return Error{"x25519: bad private key"};
  Bytes32 pub{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // check against 32 afterwards.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return Error{"x25519: public key derivation failed"};
  }
  return pub;
}

Result<Bytes32> x25519(const SecretKey& priv, const Bytes32& peer_public) {
  PkeyPtr key = private_pkey(priv);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!key || !peer) return Error{"x25519: bad key"};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes32 out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret, which is what a small-order point produces.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return Error{"x25519: derivation failed"};
  }
  return out;
}

Bytes32 sha256(std::span<const uint8_t> data) {
  Bytes32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  // An empty span may carry a null pointer, so a valid address with length 0 is passed instead;
  // the byte itself is not read.
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Keeps the possibly null pointers of empty spans away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) { return ct_equal(as_bytes(a), as_bytes(b)); }

}  // namespace vpn::crypto
