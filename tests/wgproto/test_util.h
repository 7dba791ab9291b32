// Helpers shared by the engine tests: hex conversion and a clock the test moves by hand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wgproto/session.h"

namespace vpn::wgproto::testing {

// Turns hex text into bytes and back, and gives the engine a clock that stands still until a test
// calls advance. The decoder accepts only lowercase digits and skips every other character, so
// uppercase A to F vanish without an error.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    int v = nibble(c);
    if (v < 0) continue;  // spaces and line breaks in pasted vectors
    if (hi < 0) {
      hi = v;
    } else {
      // Shift binds tighter than or: "a5" gives 10 << 4 | 5 = 0xa5.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> arr(std::string_view hex) {
  // Zero-filled first, so short input leaves trailing zeros; bytes beyond N are ignored.
  std::array<uint8_t, N> a{};
  auto v = from_hex(hex);
  for (size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
  return a;
}

inline std::string to_hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

class FakeClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override { return mono_; }
  std::chrono::nanoseconds wall() const override { return wall_; }
  // Both clocks move by the same step, keeping their difference constant.
  void advance(std::chrono::nanoseconds d) {
    mono_ += d;
    wall_ += d;
  }

 private:
  std::chrono::nanoseconds mono_ = std::chrono::hours(1000);
  std::chrono::nanoseconds wall_ = std::chrono::seconds(1'700'000'000);
};

}  // namespace vpn::wgproto::testing
