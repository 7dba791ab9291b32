// The internet checksum (RFC 1071) as the offload paths need it: summed in the machine's byte order
// over 32-bit loads into a 64-bit accumulator (no carry to handle before 2^32 loads, far beyond any
// packet), folded and turned into network order once at the end. Adding regions one after another
// is the sum of their concatenation as long as each one starts at an even offset of the whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vpn::offload {

// Adds the bytes p[0..n) onto `sum`; an odd last byte counts as the high byte of a word.
inline uint64_t add_bytes(const uint8_t* p, size_t n, uint64_t sum) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, sizeof w);
    a += uint64_t{w[0]} + w[4];
    b += uint64_t{w[1]} + w[5];
    c += uint64_t{w[2]} + w[6];
    d += uint64_t{w[3]} + w[7];
    p += 32;
    n -= 32;
  }
  sum += a + b + c + d;
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);  // the byte goes where a word's first byte goes, in either byte order
    sum += w;
  }
  return sum;
}

// Adds a 16-bit value given as a number (a length, a protocol) as the word it is on the wire.
inline uint64_t add_word(uint16_t value, uint64_t sum) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap16(value);
  return sum + value;
}

// The folded sum as a number (not complemented): 0xffff over data whose checksum verifies.
inline uint16_t finish(uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  auto v = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  return v;
}

}  // namespace vpn::offload
