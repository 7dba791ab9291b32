// The expiry scan and its thin loop. Only one peer's owner lock or name lock is held at a time;
// the join lock is not taken (a key being expired may join again at once). The state lock is held
// from the commit of the removals until they are made.
#include "control/expiry.h"

#include <mutex>
#include <thread>

#include "peer/peer_table.h"
#include "wireguard/acl.h"

namespace vpn::control {

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::vector<std::string> PeerExpiry::run_once(uint64_t now) {
  std::vector<peer::PeerTable::EntryPtr> entries;
  table_->snapshot(entries);
  std::vector<std::string> selected;
  for (const auto& e : entries) {
    uint64_t expires_at = e->owner.with([](const peer::Owner& o) { return o.expires_at; });
    bool token_expired = expires_at != 0 && now >= expires_at;
    uint64_t age = now > e->joined_at ? now - e->joined_at : 0;
    bool too_old = ttl_ != 0 && age > ttl_;
    if (token_expired || too_old) selected.push_back(e->key);
  }
  std::unique_lock<std::mutex> state_lock;
  if (state_ && !selected.empty()) {
    state_lock = state_->hold();
    store::Change change;
    for (const std::string& key : selected) {
      change.steps.push_back(store::RemovePeer{key});
      change.steps.push_back(store::SetRules{{key, {}}});
    }
    if (!state_->commit(change)) return {};
  }
  std::vector<std::string> names;
  names.reserve(selected.size());
  for (const std::string& key : selected) {
    auto e = table_->get(key);
    // A peer that vanished meanwhile is expired with an empty name.
    names.push_back(e ? e->name.with([](const std::string& n) { return n; }) : std::string());
    table_->remove_peer(key);
  }
  if (acl_) {
    for (const std::string& key : selected) acl_->clear_peer(key);
  }
  if (state_lock.owns_lock()) state_lock.unlock();
  if (audit_) {
    for (const std::string& name : names) audit_->record("peer_expired", "-", name);
  }
  return names;
}

void run_peer_expiry(PeerExpiry expiry, std::chrono::seconds period) {
  while (true) {
    // sleep_for resumes after a signal interruption for the remaining time.
    std::this_thread::sleep_for(period);
    (void)expiry.run_once(unix_now());
  }
}

}  // namespace vpn::control
