// Registry operations; each holds one shard lock for one lookup, decision or removal.
#include "relay/registry.h"

namespace vpn::relay {

std::shared_ptr<RelayConn> RelayRegistry::find(const Key& key) const {
  std::shared_ptr<RelayConn> out;
  map_.visit(key, [&](const std::shared_ptr<RelayConn>& r) { out = r; });
  return out;
}

bool RelayRegistry::register_key(const Key& key, std::shared_ptr<RelayConn> record,
                                 const RelayConn* mine, Clock::time_point now) {
  std::optional<std::shared_ptr<RelayConn>> replaced;
  return map_.insert_if(
      key, std::move(record),
      [&](const std::shared_ptr<RelayConn>* current) {
        return current == nullptr || current->get() == mine || !(*current)->live(now);
      },
      replaced);
}

void RelayRegistry::remove(const Key& key, const RelayConn* record) {
  auto gone =
      map_.remove_if(key, [&](const std::shared_ptr<RelayConn>& r) { return r.get() == record; });
}

size_t RelayRegistry::sweep(Clock::time_point now) {
  std::vector<std::pair<Key, std::shared_ptr<RelayConn>>> stale;
  map_.for_each([&](const Key& k, const std::shared_ptr<RelayConn>& r) {
    if (!r->live(now)) stale.emplace_back(k, r);
  });
  size_t removed = 0;
  for (const auto& [key, record] : stale) {
    const RelayConn* seen = record.get();
    // A sign of life or a new registration since the walk keeps the key.
    auto gone = map_.remove_if(key, [&](const std::shared_ptr<RelayConn>& cur) {
      return cur.get() == seen && !cur->live(now);
    });
    if (gone) ++removed;
  }
  return removed;
}

}  // namespace vpn::relay
