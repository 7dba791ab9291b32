// A transport keypair (both directions' AEAD contexts, counters, replay window) and the session
// indexes that name keypairs and pending handshakes: random and unique within the process, each
// registered with the public key of the peer whose session drew it, so that a message naming an
// index finds its one session without trying the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "util/crypto_wg.h"
#include "wgproto/noise.h"
#include "wgproto/replay.h"

namespace vpn::wgproto {

// Owns one random local index, unique among the live ones in the process, and frees it on death.
class LocalIndex {
 public:
  LocalIndex() = default;
  LocalIndex(const LocalIndex&) = delete;
  LocalIndex& operator=(const LocalIndex&) = delete;
  LocalIndex(LocalIndex&& o) noexcept : value_(o.value_), held_(o.held_) { o.held_ = false; }
  LocalIndex& operator=(LocalIndex&& o) noexcept;
  ~LocalIndex() { release(); }

  // Draws a fresh index for the session of `peer`; false only when the random source fails.
  bool allocate(const crypto::Bytes32& peer);
  void release();
  bool held() const { return held_; }
  uint32_t value() const { return value_; }

 private:
  uint32_t value_ = 0;
  bool held_ = false;
};

// The peer whose session holds `index` now, if any.
std::optional<crypto::Bytes32> index_owner(uint32_t index);

// False when no session holds `index` now; true when one may (a few made-up indexes share a slot
// with a live one). Lock-free: one load, for threads that must not wait on the index set.
bool index_may_be_live(uint32_t index);

// The slots behind index_may_be_live, for a copy kept elsewhere (the kernel's socket filter):
// `index_slot` names an index's slot among kIndexSlots.
inline constexpr uint32_t kIndexSlotBits = 16;
inline constexpr uint32_t kIndexSlots = 1u << kIndexSlotBits;
inline constexpr uint32_t kIndexSlotMultiplier = 0x9e3779b1u;
constexpr uint32_t index_slot(uint32_t index) {
  // Indexes are random, but the multiply keeps the slots spread whatever draws them.
  return (index * kIndexSlotMultiplier) >> (32 - kIndexSlotBits);
}
// From now on keeps `slots` (kIndexSlots counters) equal to the live indexes per slot, starting
// with the present counts; null stops. One copy at a time; it must stay valid until stopped.
void mirror_live_slots(uint32_t* slots);

struct Keypair {
  Keypair(const TransportKeys& keys, LocalIndex index, uint32_t remote, bool initiated,
          std::chrono::nanoseconds now)
      : send(keys.send.bytes(), crypto::ChaChaPoly::Direction::kSeal),
        receive(keys.receive.bytes(), crypto::ChaChaPoly::Direction::kOpen),
        local_index(std::move(index)),
        remote_index(remote),
        created(now),
        initiator(initiated) {}

  crypto::ChaChaPoly send;
  crypto::ChaChaPoly receive;
  LocalIndex local_index;
  uint32_t remote_index;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  std::chrono::nanoseconds created;
  bool initiator;  // this side sent the initiation that made the keypair
};

}  // namespace vpn::wgproto
