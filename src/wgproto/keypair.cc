// The process-wide map of live local indexes to their sessions' peers. Taken when a handshake
// starts or a keypair dies, and for messages from an address that no peer has (roaming), never per
// transport packet of a known endpoint. Beside it, without a lock, a count of live indexes per
// slot, so that the UDP reader thread can drop messages naming no session before they take a
// place in the inbound queue.
#include "wgproto/keypair.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vpn::wgproto {
namespace {

struct IndexSet {
  std::mutex mutex;                                    // guards live
  std::unordered_map<uint32_t, crypto::Bytes32> live;  // index -> the peer of its session
};

IndexSet& index_set() {
  static IndexSet* set = new IndexSet;  // never destroyed: sessions may die during static teardown
  return *set;
}

// Live indexes per slot, changed under IndexSet's mutex, read by anyone. 65,536 slots (256 KiB):
// with 20,000 live indexes (5,000 peers, each with its keypairs and a pending handshake) about a
// quarter of the slots are taken, so three in four made-up indexes are refused here.
constexpr uint32_t kIndexSlotBits = 16;
constinit std::atomic<uint32_t> live_per_slot[1u << kIndexSlotBits]{};

std::atomic<uint32_t>& slot_of(uint32_t index) {
  // Indexes are random, but the multiply keeps the slots spread whatever draws them.
  return live_per_slot[(index * 0x9e3779b1u) >> (32 - kIndexSlotBits)];
}

}  // namespace

bool index_may_be_live(uint32_t index) {
  return slot_of(index).load(std::memory_order_acquire) != 0;
}

LocalIndex& LocalIndex::operator=(LocalIndex&& o) noexcept {
  if (this != &o) {
    release();
    value_ = o.value_;
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

bool LocalIndex::allocate(const crypto::Bytes32& peer) {
  release();
  IndexSet& set = index_set();
  for (;;) {
    uint32_t candidate = 0;
    if (!crypto::random_bytes({reinterpret_cast<uint8_t*>(&candidate), sizeof candidate})) {
      return false;
    }
    std::lock_guard lock(set.mutex);
    if (set.live.try_emplace(candidate, peer).second) {
      slot_of(candidate).fetch_add(1, std::memory_order_release);
      value_ = candidate;
      held_ = true;
      return true;
    }
  }
}

std::optional<crypto::Bytes32> index_owner(uint32_t index) {
  IndexSet& set = index_set();
  std::lock_guard lock(set.mutex);
  auto it = set.live.find(index);
  if (it == set.live.end()) return std::nullopt;
  return it->second;
}

void LocalIndex::release() {
  if (!held_) return;
  IndexSet& set = index_set();
  std::lock_guard lock(set.mutex);
  set.live.erase(value_);
  slot_of(value_).fetch_sub(1, std::memory_order_release);
  held_ = false;
}

}  // namespace vpn::wgproto
