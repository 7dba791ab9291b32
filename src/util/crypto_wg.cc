// WireGuard primitives on OpenSSL 3. The fetched algorithms and the per-thread contexts live for
// the whole process (thread), so a handshake reuses them instead of allocating.
#include "util/crypto_wg.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace vpn::crypto {
namespace {

// Provides hashing, MACs, key derivation, authenticated encryption and time stamps, mostly on top
// of OpenSSL. Encryption has two entrances: a ChaChaPoly object keeps one key loaded for many
// messages, while the aead functions load a key into a per-thread context on each call; both then
// pass through seal_with or open_with, which set the nonce. The xaead functions first derive a
// subkey with hchacha20 and continue as aead calls. Hash and MAC functions reinitialise a
// per-thread context for each message, so threads share only the fetched algorithms.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Fetched once; OpenSSL keeps them alive until the process ends.
const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2s_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// The thread keeps ownership, so callers must neither free the pointer nor hand it to another
// thread.
EVP_MD_CTX* thread_md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

EVP_MAC_CTX* thread_blake2s_mac_ctx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(blake2s_mac()));
  return ctx.get();
}

// Selects the digest once per thread, which lets hmac_blake2s pass null parameters to
// EVP_MAC_init. If the selection fails, the null pointer stays for the life of the thread, because
// the initialiser does not run again.
EVP_MAC_CTX* thread_hmac_ctx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_new(hmac_mac()));
    // A writable array, since the OSSL_PARAM constructor takes a non-const pointer; the length 0
    // makes it measure the string.
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives nonce[4] = 0x02,
// nonce[5] = 0x01 and zeros elsewhere.
void make_nonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// The shared body of seal/open on a context that already holds its key.
bool seal_with(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], std::span<const uint8_t> plaintext,
               std::span<const uint8_t> ad, uint8_t* out) {
  int len = 0;
  // Null cipher and key arguments keep what the context already holds, so only the nonce is
  // replaced.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted; it has to go in before the text.
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx, out, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  // The cipher has no bytes left to flush, but the tag can be read only after this step. It lands
  // right behind the ciphertext, so out must have room for plaintext.size() + kAeadTagSize bytes.
  if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                             out + plaintext.size()) == 1;
}

bool open_with(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], std::span<const uint8_t> sealed,
               std::span<const uint8_t> ad, uint8_t* out) {
  // Keeps the subtraction below from wrapping. With the 16-byte tag, 48 sealed bytes hold 32 bytes
  // of text, and exactly 16 are a valid empty message.
  if (sealed.size() < kAeadTagSize) return false;
  size_t text = sealed.size() - kAeadTagSize;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (text > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(text)) != 1) {
    return false;
  }
  // The tag is only an input; OpenSSL's ctrl takes a non-const pointer.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + text, kAeadTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag) != 1) {
    return false;
  }
  // The tag is verified only here, after the text has been written to out, so a caller must
  // discard out when the result is false.
  return EVP_DecryptFinal_ex(ctx, out + text, &len) == 1;
}

// Each direction has its own context, so sealing and opening on one thread do not disturb each
// other's setup.
EVP_CIPHER_CTX* thread_cipher_ctx(bool seal) {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> seal_ctx(EVP_CIPHER_CTX_new());
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> open_ctx(EVP_CIPHER_CTX_new());
  return seal ? seal_ctx.get() : open_ctx.get();
}

uint32_t load32_le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void store32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Valid for n from 1 to 31; n = 0 would shift by 32, which is undefined for a 32-bit value.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
void quarter_round(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

// The parts are hashed in order as one message with no separators, so {"ab", "c"} and {"abc"} give
// the same digest.
Bytes32 blake2s(ByteSpans parts) {
  Bytes32 out{};
  EVP_MD_CTX* ctx = thread_md_ctx();
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) != 1) return out;
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

Bytes16 blake2s_mac16(std::span<const uint8_t> key, ByteSpans parts) {
  Bytes16 out{};
  EVP_MAC_CTX* ctx = thread_blake2s_mac_ctx();
  size_t size = out.size();
  // The output size is an input to BLAKE2s itself, so a 16-byte MAC is not the first half of a
  // 32-byte one and the size must be set before the data.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) return out;
  for (auto part : parts) EVP_MAC_update(ctx, part.data(), part.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  return out;
}

// The HMAC construction around BLAKE2s, which gives different results from the keyed BLAKE2s mode
// used by blake2s_mac16.
Bytes32 hmac_blake2s(std::span<const uint8_t> key, ByteSpans parts) {
  Bytes32 out{};
  EVP_MAC_CTX* ctx = thread_hmac_ctx();
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1) return out;
  for (auto part : parts) EVP_MAC_update(ctx, part.data(), part.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  return out;
}

void kdf(std::span<const uint8_t> chaining_key, std::span<const uint8_t> input,
         std::span<SecretKey> outputs) {
  // HKDF's extract step. It finishes before any output is written, so an output may overlay the
  // chaining key or the input.
  SecretKey prk(hmac_blake2s(chaining_key, {input}));
  for (size_t i = 0; i < outputs.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    std::span<const uint8_t> previous;
    if (i > 0) previous = outputs[i - 1].bytes();
    // Expand step: output 1 is HMAC(prk, 0x01), output 2 is HMAC(prk, output 1 | 0x02), and so on.
    // Each output feeds the next, so they must be filled in order; the one-byte counter limits
    // them to 255.
    outputs[i].bytes() = hmac_blake2s(prk.bytes(), {previous, {&counter, 1}});
  }
}

// Loads the key once and leaves the nonce to each call. If setup fails, ctx_ is null and seal and
// open return false.
ChaChaPoly::ChaChaPoly(std::span<const uint8_t, 32> key, Direction direction)
    : ctx_(EVP_CIPHER_CTX_new()), direction_(direction) {
  if (!ctx_) return;
  int rc = direction == Direction::kSeal
               ? EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
               : EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  if (rc != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

// EVP_CIPHER_CTX_free cleanses the key schedule it holds.
ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

// Works only on an object built for kSeal. A counter must not repeat under one key, and since each
// call changes ctx_, concurrent calls on one object need outside locking.
bool ChaChaPoly::seal(uint64_t counter, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> ad, uint8_t* out) {
  uint8_t nonce[12];
  make_nonce(counter, nonce);
  return ctx_ && direction_ == Direction::kSeal && seal_with(ctx_, nonce, plaintext, ad, out);
}

bool ChaChaPoly::open(uint64_t counter, std::span<const uint8_t> sealed,
                      std::span<const uint8_t> ad, uint8_t* out) {
  uint8_t nonce[12];
  make_nonce(counter, nonce);
  return ctx_ && direction_ == Direction::kOpen && open_with(ctx_, nonce, sealed, ad, out);
}

bool aead_seal(std::span<const uint8_t, 32> key, uint64_t counter,
               std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out) {
  Bytes12 nonce;
  make_nonce(counter, nonce.data());
  return aead_seal(key, nonce, plaintext, ad, out);
}

bool aead_open(std::span<const uint8_t, 32> key, uint64_t counter, std::span<const uint8_t> sealed,
               std::span<const uint8_t> ad, uint8_t* out) {
  Bytes12 nonce;
  make_nonce(counter, nonce.data());
  return aead_open(key, nonce, sealed, ad, out);
}

bool aead_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
               std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(true);
  // Cipher and key are set on every call because the previous user of this thread's context may
  // have had another key.
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    return false;
  }
  return seal_with(ctx, nonce.data(), plaintext, ad, out);
}

bool aead_open(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
               std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(false);
  if (!ctx || EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    return false;
  }
  return open_with(ctx, nonce.data(), sealed, ad, out);
}

Bytes32 hchacha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) x[4 + i] = load32_le(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32_le(nonce.data() + 4 * i);
  // Ten passes of two rounds make the twenty: the first four calls mix the columns of the 4x4
  // state, the last four its diagonals.
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // No feed-forward of the input state: words 0-3 and 12-15 are the subkey.
  Bytes32 out{};
  for (int i = 0; i < 4; ++i) store32_le(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32_le(out.data() + 16 + 4 * i, x[12 + i]);
  // The working state would reveal the subkey, so it is cleared before the stack frame is reused.
  wipe(x, sizeof x);
  return out;
}

namespace {
// Reads nonce bytes 16 to 23 as little-endian, the inverse of make_nonce, so the inner nonce
// becomes four zero bytes followed by those same eight bytes.
uint64_t xnonce_counter(std::span<const uint8_t, 24> nonce) {
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c |= uint64_t{nonce[16 + i]} << (8 * i);
  return c;
}
}  // namespace

bool xaead_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce,
                std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out) {
  // The first 16 nonce bytes go into the subkey and the last 8 into the inner nonce, so all 24
  // affect the result. SecretKey wipes the subkey on return.
  SecretKey subkey(hchacha20(key, nonce.first<16>()));
  return aead_seal(subkey.bytes(), xnonce_counter(nonce), plaintext, ad, out);
}

bool xaead_open(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce,
                std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out) {
  SecretKey subkey(hchacha20(key, nonce.first<16>()));
  return aead_open(subkey.bytes(), xnonce_counter(nonce), sealed, ad, out);
}

Bytes12 tai64n(std::chrono::nanoseconds unix_time) {
  constexpr int64_t kNs = 1'000'000'000;
  // Times before 1970 are clamped to zero, which keeps the unsigned conversions below from
  // wrapping.
  int64_t total = unix_time.count() < 0 ? 0 : unix_time.count();
  uint64_t seconds = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(total / kNs);
  // Clearing the low 24 bits coarsens the stamp to steps of about 16.8 ms, so two calls close
  // together can return equal stamps. For 1.5 s, seconds is 2^62 + 11 and 500,000,000 ns becomes
  // 486,539,264 (0x1D000000).
  uint32_t nanos = static_cast<uint32_t>(total % kNs) & ~uint32_t{(1u << 24) - 1};
  Bytes12 out{};
  // Big-endian order makes a bytewise comparison of two stamps agree with their order in time.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace vpn::crypto
