// The receive-side replay window of one keypair: the greatest accepted counter and a ring of 8192
// bits, accepting counters up to 8128 behind it (the depth WireGuard peers use).
#pragma once

#include <array>
#include <cstdint>

namespace vpn::wgproto {

class ReplayWindow {
 public:
  static constexpr uint64_t kWords = 128;
  static constexpr uint64_t kBits = kWords * 64;
  static constexpr uint64_t kDepth = kBits - 64;  // 8128

  // Would `counter` be accepted? Changes nothing; checked before the AEAD to save work.
  bool check(uint64_t counter) const;
  // Records `counter` after the AEAD verified it; false (nothing changed) when it is a replay.
  bool accept(uint64_t counter);

 private:
  uint64_t greatest_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace vpn::wgproto
