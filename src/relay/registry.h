// RelayRegistry: registered keys -> the connection record that receives their frames. A sharded
// map; a registration decides and stores under one shard write lock, and removals name the record
// they are about, so a connection never removes a registration that a newer one made.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "relay/frame.h"
#include "util/fd.h"
#include "util/sharded_map.h"

namespace vpn::relay {

using Clock = std::chrono::steady_clock;

// A registration is live while its last sign of life is younger than this.
constexpr std::chrono::seconds kLiveFor{120};

// One registration: the destination side of a client's connection. Shared by reference between
// the registry and the senders writing to it at the moment.
class RelayConn {
 public:
  RelayConn(UniqueFd writer, Clock::time_point now) : writer_(std::move(writer)), last_seen_(now) {}

  int writer() const { return writer_.get(); }
  // Serializes whole frames to the writer, so frames of different senders never interleave.
  std::mutex& write_lock() { return write_; }

  void touch(Clock::time_point now) {
    std::lock_guard lock(seen_);
    last_seen_ = now;
  }
  bool live(Clock::time_point now) const {
    std::lock_guard lock(seen_);
    return now - last_seen_ < kLiveFor;
  }

 private:
  UniqueFd writer_;  // a duplicate of the client's socket; closes when the record goes
  std::mutex write_;
  mutable std::mutex seen_;  // guards last_seen_; a leaf lock, also taken under a shard lock
  Clock::time_point last_seen_;
};

class RelayRegistry {
 public:
  std::shared_ptr<RelayConn> find(const Key& key) const;

  // Stores `record` under `key` unless the key is held by a live record other than `mine` (this
  // connection's current one). The replaced record is released after the shard lock.
  bool register_key(const Key& key, std::shared_ptr<RelayConn> record, const RelayConn* mine,
                    Clock::time_point now);

  // Removes the key only while it still maps to `record`.
  void remove(const Key& key, const RelayConn* record);

  // Removes every registration that is not live at `now`; returns how many went.
  size_t sweep(Clock::time_point now);

  size_t size() const { return map_.size(); }

 private:
  ShardedMap<Key, std::shared_ptr<RelayConn>, 64> map_;
};

}  // namespace vpn::relay
