// HostPool: the IPv4 host addresses (/32 routes) held by the peer table's entries, kept up to date
// as entries come and go, so that the first free address of the pool is found without looking at
// every peer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace vpn::peer {

class HostPool {
 public:
  // One more / one fewer entry holds `addr`. Holder counts are signed so that the order of the
  // two steps of a replacement ("+new -old") never matters: a count may dip below zero for a
  // moment, and an address counts as held while its count is above zero. (The table applies both
  // steps under one lock; the pool does not rely on it.)
  void add(uint32_t addr);
  void drop(uint32_t addr);

  bool held(uint32_t addr) const;
  // The lowest address in [from, below) that no entry holds; none when every one is held.
  std::optional<uint32_t> first_free(uint32_t from, uint32_t below) const;

  size_t run_count() const { return runs_.size(); }

 private:
  void mark_held(uint32_t addr);
  void mark_free(uint32_t addr);

  std::unordered_map<uint32_t, int64_t> holders_;
  // Maximal runs of consecutive held addresses, first -> last (inclusive). Because runs are
  // maximal, the address after a run is always free: that is what makes first_free O(log n).
  std::map<uint32_t, uint32_t> runs_;
};

}  // namespace vpn::peer
