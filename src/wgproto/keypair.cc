// The process-wide set of live local indexes. Taken only when a handshake starts or a keypair dies,
// never per transport packet.
#include "wgproto/keypair.h"

#include <mutex>
#include <unordered_set>

namespace vpn::wgproto {
namespace {

struct IndexSet {
  std::mutex mutex;  // guards live
  std::unordered_set<uint32_t> live;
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

bool LocalIndex::allocate() {
  release();
  IndexSet& set = index_set();
  for (;;) {
    uint32_t candidate = 0;
    if (!crypto::random_bytes({reinterpret_cast<uint8_t*>(&candidate), sizeof candidate})) {
      return false;
    }
    std::lock_guard lock(set.mutex);
    if (set.live.insert(candidate).second) {
      value_ = candidate;
      held_ = true;
      return true;
    }
  }
}

void LocalIndex::release() {
  if (!held_) return;
  IndexSet& set = index_set();
  std::lock_guard lock(set.mutex);
  set.live.erase(value_);
  held_ = false;
}

}  // namespace vpn::wgproto
