// HostPool: holder counts per address and the runs of held addresses.
#include "peer/host_pool.h"

#include <iterator>

namespace vpn::peer {

void HostPool::add(uint32_t addr) {
  auto it = holders_.try_emplace(addr, 0).first;
  const int64_t n = ++it->second;
  if (n == 1) mark_held(addr);
  if (n == 0) holders_.erase(it);  // a racing drop came first; now settled
}

void HostPool::drop(uint32_t addr) {
  auto it = holders_.try_emplace(addr, 0).first;
  const int64_t n = --it->second;
  if (n == 0) {
    holders_.erase(it);
    mark_free(addr);
  }
  // n < 0: the matching add has not been applied yet (see the header); it will settle the count.
}

bool HostPool::held(uint32_t addr) const {
  auto it = holders_.find(addr);
  return it != holders_.end() && it->second > 0;
}

std::optional<uint32_t> HostPool::first_free(uint32_t from, uint32_t below) const {
  if (from >= below) return std::nullopt;
  uint32_t candidate = from;
  auto it = runs_.upper_bound(from);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= from) {
      if (prev->second == UINT32_MAX) return std::nullopt;
      candidate = prev->second + 1;
    }
  }
  if (candidate >= below) return std::nullopt;
  return candidate;
}

void HostPool::mark_held(uint32_t addr) {
  // Join the run ending just before addr and the run starting just after it, if any.
  auto next = addr == UINT32_MAX ? runs_.end() : runs_.find(addr + 1);
  uint32_t last = next != runs_.end() ? next->second : addr;
  if (next != runs_.end()) runs_.erase(next);
  auto it = runs_.upper_bound(addr);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    if (addr != 0 && prev->second == addr - 1) {
      prev->second = last;
      return;
    }
  }
  runs_.emplace(addr, last);
}

void HostPool::mark_free(uint32_t addr) {
  auto it = runs_.upper_bound(addr);
  if (it == runs_.begin()) return;
  auto run = std::prev(it);
  const uint32_t first = run->first;
  const uint32_t last = run->second;
  if (last < addr) return;
  runs_.erase(run);
  if (first < addr) runs_.emplace(first, addr - 1);
  if (addr < last) runs_.emplace(addr + 1, last);
}

}  // namespace vpn::peer
