// The process-wide map of live local indexes to their sessions' peers. Taken when a handshake
// starts or a keypair dies, and for messages from an address that no peer has (roaming), never per
// transport packet of a known endpoint. Beside it, without a lock, a count of live indexes per
// slot, so that the socket's receive can drop messages naming no session before they take a
// place in the inbound queue, and a copy of those counts for the kernel's socket filter.
#include "wgproto/keypair.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vpn::wgproto {
namespace {

struct IndexSet {
  std::mutex mutex;                                    // guards live and mirror
  std::unordered_map<uint32_t, crypto::Bytes32> live;  // index -> the peer of its session
  uint32_t* mirror = nullptr;                          // a copy of live_per_slot, if any
};

IndexSet& index_set() {
  static IndexSet* set = new IndexSet;  // never destroyed: sessions may die during static teardown
  return *set;
}

// Live indexes per slot, changed under IndexSet's mutex, read by anyone. 65,536 slots (256 KiB):
// with 20,000 live indexes (5,000 peers, each with its keypairs and a pending handshake) about a
// quarter of the slots are taken, so three in four made-up indexes are refused here.
constinit std::atomic<uint32_t> live_per_slot[kIndexSlots]{};

std::atomic<uint32_t>& slot_of(uint32_t index) { return live_per_slot[index_slot(index)]; }

// Under the set's mutex: the slot of `index` gains `delta` live indexes, in the copy too.
void count_live(IndexSet& set, uint32_t index, int delta) {
  std::atomic<uint32_t>& slot = slot_of(index);
  const uint32_t now = slot.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta);
  slot.store(now, std::memory_order_release);
  if (set.mirror)
    std::atomic_ref(set.mirror[index_slot(index)]).store(now, std::memory_order_release);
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
      count_live(set, candidate, 1);
      value_ = candidate;
      held_ = true;
      return true;
    }
  }
}

void mirror_live_slots(uint32_t* slots) {
  IndexSet& set = index_set();
  std::lock_guard lock(set.mutex);
  set.mirror = slots;
  if (!slots) return;
  for (uint32_t i = 0; i < kIndexSlots; ++i) {
    std::atomic_ref(slots[i]).store(live_per_slot[i].load(std::memory_order_relaxed),
                                    std::memory_order_release);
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
  count_live(set, value_, -1);
  held_ = false;
}

}  // namespace vpn::wgproto
