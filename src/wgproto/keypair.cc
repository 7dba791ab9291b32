// The process-wide map of live local indexes to their sessions' peers. Taken when a handshake
// starts or a keypair dies, and for messages from an address that no peer has (roaming), never per
// transport packet of a known endpoint.
#include "wgproto/keypair.h"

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

}  // namespace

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
  held_ = false;
}

}  // namespace vpn::wgproto
