// WideRoutes: the routes of every peer that are wider than a host route, for the lookups' fall-back
// once the host index has no entry. Kept most specific first, so the first route that contains an
// address is its longest-prefix match: a device's /128 (or /32) found through the host index beats
// a covering network, and a /24 beats the /16 around it, whichever was added first. Two peers can
// hold one network only as IPv6 routes that differ in host bits (fd00::1/64 and fd00::2/64; IPv4
// routes are stored masked and an identical route evicts its holder): then the route registered
// first answers until it is removed.
#pragma once

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vpn::peer {

template <typename Route>
class WideRoutes {
 public:
  // Registers `key` as a holder of `r`; registering the same pair again changes nothing.
  void add(const Route& r, const std::string& key) {
    std::unique_lock lock(routes_lock_);
    for (const Item& i : items_) {
      if (i.route == r && i.key == key) return;
    }
    // After every route at least as specific: within one prefix length, in order of registration.
    auto at = std::find_if(items_.begin(), items_.end(),
                           [&](const Item& i) { return i.route.prefix < r.prefix; });
    items_.insert(at, Item{r, key});
  }

  // Removes exactly this holder's registration of `r`, never another peer's.
  void remove(const Route& r, const std::string& key) {
    std::unique_lock lock(routes_lock_);
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const Item& i) { return i.route == r && i.key == key; });
    if (it != items_.end()) items_.erase(it);
  }

  // Calls fn(key) for the most specific route for which contains(route) holds, under the read
  // lock (the caller's by_key lookup nests inside it: an index, then the primary map). Returns
  // whether a route matched.
  template <typename Contains, typename Fn>
  bool find_first(Contains&& contains, Fn&& fn) const {
    std::shared_lock lock(routes_lock_);
    for (const Item& i : items_) {
      if (contains(i.route)) {
        fn(i.key);
        return true;
      }
    }
    return false;
  }

  size_t size() const {
    std::shared_lock lock(routes_lock_);
    return items_.size();
  }

 private:
  struct Item {
    Route route;
    std::string key;
  };
  mutable std::shared_mutex routes_lock_;  // guards items_
  std::vector<Item> items_;
};

}  // namespace vpn::peer
