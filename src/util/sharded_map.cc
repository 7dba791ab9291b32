// The process hash seed and SipHash-1-3 (Aumasson and Bernstein), used by ShardedMap.
#include "util/sharded_map.h"

#include "util/crypto.h"
#include "util/log.h"

namespace vpn {
namespace {

// b must stay within 1..63, since shifting by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

const std::array<uint64_t, 2>& hash_seed() {
  // Initialised once even when threads race here; later hashes need the same seed, or stored keys
  // could not be found.
  static const std::array<uint64_t, 2> seed = [] {
    std::array<uint64_t, 2> s{};
    auto r = crypto::random_bytes({reinterpret_cast<uint8_t*>(s.data()), sizeof(s)});
    if (!r) fatal(r.error_text());
    return s;
  }();
  return seed;
}

uint64_t seeded_hash(const void* data, size_t len) {
  const auto& k = hash_seed();
  SipState s{k[0] ^ 0x736f6d6570736575ULL, k[1] ^ 0x646f72616e646f6dULL,
             k[0] ^ 0x6c7967656e657261ULL, k[1] ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const uint8_t*>(data);
  size_t full = len & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the length's low byte on top and up to seven tail bytes below. For len 13,
  // full is 8, so bytes 8 to 12 fill bits 0 to 39 and 13 sits in bits 56 to 63.
  uint64_t last = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  // Marks the end of input before the three finishing rounds.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vpn
