// PeerTable operations: add with eviction, insert, remove, the lookups and endpoint updates, and
// the address pool.
#include "peer/peer_table.h"

#include <chrono>
#include <cstring>
#include <new>

#include "util/base64.h"
#include "util/huge_arena.h"

namespace vpn::peer {
namespace {

// Registers peers under their key and finds them again by route, host address or endpoint. The
// indexes store only key texts, so a lookup goes from address to key and then through get to the
// entry, and yields null when either step misses. Insertion fills the indexes before publishing
// the entry in by_key_, while removal unpublishes it first. by_key_, listing_ and taken_hosts_
// change together under the exclusive listing lock, which is also when replaced view texts are
// freed. Address allocation reads taken_hosts_ and reserves nothing itself.
uint64_t unix_seconds_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

uint64_t text_digest(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325u;
  // Bytes are taken as unsigned so that values above 127 are not sign-extended into the upper bits
  // of h. Different texts can share a digest, so a match still needs a comparison of the texts.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3u;
  }
  return h;
}

ViewText::Ptr ViewText::make(uint64_t stamp, std::string_view text, const uint32_t* cuts,
                             size_t ncuts) {
  // Header and characters share one block: text() reads from just past the object, and Free
  // recomputes this same size to give the block back.
  void* raw = huge_arena::allocate(sizeof(ViewText) + text.size());
  auto* t = new (raw) ViewText();
  t->stamp_ = stamp;
  t->size_ = static_cast<uint32_t>(text.size());
  // Offsets past kMaxCuts are dropped, and unused places stay zero.
  for (size_t i = 0; i < ncuts && i < kMaxCuts; ++i) t->cuts_[i] = cuts[i];
  if (!text.empty()) std::memcpy(t + 1, text.data(), text.size());
  return Ptr(t);
}

void ViewText::Free::operator()(const ViewText* t) const {
  if (t == nullptr) return;
  // The size has to be read before the destructor ends the object's life.
  const size_t bytes = sizeof(ViewText) + t->size_;
  t->~ViewText();
  huge_arena::deallocate(const_cast<ViewText*>(t), bytes);
}

PeerEntry::~PeerEntry() {
  // The entry owns its current texts, while replaced ones belong to the table's retired list. A
  // kind that was never made is null, which Free accepts.
  for (auto& t : view_texts) ViewText::Free{}(t.load(std::memory_order_acquire));
}

std::shared_ptr<PeerEntry> make_peer_entry(const crypto::SecretKey& server_private,
                                           const Key32& public_key, std::vector<V4Route> v4,
                                           std::vector<V6Route> v6,
                                           std::optional<Endpoint> endpoint, uint16_t keepalive) {
  // Entries and their texts live in the huge-page arena: walks over every peer read them all.
  auto e = std::allocate_shared<PeerEntry>(huge_arena::Allocator<PeerEntry>{});
  e->public_key = public_key;
  e->key = base64::encode(public_key);
  e->persistent_keepalive = keepalive;
  e->joined_at = unix_seconds_now();
  e->allowed_v4 = std::move(v4);
  e->allowed_v6 = std::move(v6);
  e->session.with([&](SessionState& s) {
    s.tunnel =
        std::make_unique<wgproto::Session>(server_private, public_key, std::nullopt, keepalive);
    s.endpoint = endpoint;
  });
  // The entry is not in a table yet, so nobody can see the two endpoint copies differ between
  // these two steps.
  e->views.with([&](PeerViews& v) { v.endpoint = endpoint; });
  return e;
}

void PeerTable::add_peer(const crypto::SecretKey& server_private, const Key32& public_key,
                         std::vector<V4Route> v4, std::vector<V6Route> v6,
                         std::optional<Endpoint> endpoint, uint16_t keepalive) {
  add_entry(make_peer_entry(server_private, public_key, std::move(v4), std::move(v6), endpoint,
                            keepalive));
}

// The holders are gathered into a list before the first removal, because remove_peer edits the
// route maps that the search reads.
void PeerTable::add_entry(EntryPtr entry) {
  // An identical route evicts its previous holder entirely.
  for (const std::string& holder : route_holders(*entry)) remove_peer(holder);
  insert_entry(std::move(entry));
}

std::vector<std::string> PeerTable::route_holders(const PeerEntry& entry) const {
  std::vector<std::string> out;
  // get() copies the holder's key and releases the shard at once.
  auto note = [&](std::optional<std::string> holder) {
    // A peer's own earlier registration is no conflict; insert_entry replaces it in place.
    if (!holder || *holder == entry.key) return;
    // A peer can hold several of the routes: holders B, A, B give the list B, A.
    for (const std::string& k : out) {
      if (k == *holder) return;
    }
    out.push_back(std::move(*holder));
  };
  for (const auto& r : entry.allowed_v4) note(routes_v4_.get(V4Key{r.network, r.mask}));
  for (const auto& r : entry.allowed_v6) note(routes_v6_.get(V6Key{r.address, r.prefix}));
  return out;
}

void PeerTable::insert_entry(EntryPtr entry) {
  const std::string& key = entry->key;
  auto endpoint = entry->session.with([](SessionState& s) { return s.endpoint; });
  if (endpoint) index_endpoint(*endpoint, key);
  for (const auto& r : entry->allowed_v4) {
    routes_v4_.insert(V4Key{r.network, r.mask}, key);
    if (r.prefix == 32) {
      hosts_v4_.insert(r.network, key);
    } else {
      wide_v4_.add(r, key);
    }
  }
  for (const auto& r : entry->allowed_v6) {
    routes_v6_.insert(V6Key{r.address, r.prefix}, key);
    if (r.prefix == 128) {
      hosts_v6_.insert(r.address, key);
    } else {
      wide_v6_.add(r, key);
    }
  }
  // Fields written between make_peer_entry and here (re-key copies joined_at, name, version) must
  // not hide behind a view text made before.
  entry->changes.fetch_add(1, std::memory_order_release);
  // A replaced entry's index entries stay: callers that change routes remove the peer first.
  std::string k = key;
  std::unique_lock lock(listing_lock_);
  auto replaced = by_key_.insert(k, entry);
  if (replaced && *replaced) {
    const size_t slot = (*replaced)->listing_slot;
    entry->listing_slot = slot;
    count_hosts(entry.get(), replaced->get());
    listing_[slot] = std::move(entry);
  } else {
    entry->listing_slot = listing_.size();
    count_hosts(entry.get(), nullptr);
    listing_.push_back(std::move(entry));
  }
  free_retired_locked();
}

void PeerTable::remove_peer(const std::string& key) {
  EntryPtr removed;
  {
    std::unique_lock lock(listing_lock_);
    auto found = by_key_.remove(key);
    if (!found) return;
    // This reference keeps the entry alive for remove_indexes after its listing slot is gone.
    removed = std::move(*found);
    const size_t slot = removed->listing_slot;
    // The last entry fills the gap, so nothing else shifts: with five entries, removing slot 1
    // moves slot 4 there and updates its listing_slot. Listing order is therefore not insertion
    // order.
    if (slot + 1 != listing_.size()) {
      listing_[slot] = std::move(listing_.back());
      listing_[slot]->listing_slot = slot;
    }
    listing_.pop_back();
    count_hosts(nullptr, removed.get());
    free_retired_locked();
  }
  // This waits for the entry's session lock, so it runs after the listing lock is released and
  // does not hold up walks. Until it finishes, a lookup can still find the key in an index and get
  // null from by_key_.
  remove_indexes(*removed);
}

void PeerTable::retire(ViewText::Ptr text) const {
  // The first text made for a kind replaces nothing, so there may be nothing to keep.
  if (!text) return;
  std::lock_guard lock(retired_lock_);
  retired_.push_back(std::move(text));
  retired_count_.store(retired_.size(), std::memory_order_relaxed);
}

// The caller must have released its own shared listing lock first, as walk_listing does; otherwise
// the blocking branch would wait for itself.
void PeerTable::free_retired() const {
  const size_t waiting = retired_count_.load(std::memory_order_relaxed);
  if (waiting == 0) return;
  // A few texts wait for a moment without walks; past kRetiredWait (walks that keep overlapping
  // while endpoints keep moving) the walk that ends waits for the others to end.
  std::unique_lock listing(listing_lock_, std::defer_lock);
  if (waiting < kRetiredWait) {
    if (!listing.try_lock()) return;
  } else {
    listing.lock();
  }
  free_retired_locked();
}

void PeerTable::free_retired_locked() const {
  // Swapping the list out keeps retired_lock_ brief. The texts are freed when gone leaves scope,
  // still under the caller's listing lock.
  std::vector<ViewText::Ptr> gone;
  {
    std::lock_guard lock(retired_lock_);
    gone.swap(retired_);
    retired_count_.store(0, std::memory_order_relaxed);
  }
}

// Insertion passes only added, removal only gone, and replacement both. Adding first takes an
// address kept by a replacement from 1 to 2 and back to 1, so its run in the pool is never split
// and rejoined.
void PeerTable::count_hosts(const PeerEntry* added, const PeerEntry* gone) {
  if (added != nullptr) {
    for (const auto& r : added->allowed_v4) {
      if (r.prefix == 32) taken_hosts_.add(r.network);
    }
  }
  if (gone != nullptr) {
    for (const auto& r : gone->allowed_v4) {
      if (r.prefix == 32) taken_hosts_.drop(r.network);
    }
  }
}

std::optional<uint32_t> PeerTable::first_free_host(uint32_t from, uint32_t below) const {
  std::shared_lock lock(listing_lock_);
  return taken_hosts_.first_free(from, below);
}

void PeerTable::remove_indexes(PeerEntry& e) {
  // The maps by index key alone, whoever the index entry names now; the wide routes by holder, so
  // that a network another peer shares under other host bits stays routed to that peer.
  for (const auto& r : e.allowed_v4) {
    routes_v4_.remove(V4Key{r.network, r.mask});
    if (r.prefix == 32) {
      hosts_v4_.remove(r.network);
    } else {
      wide_v4_.remove(r, e.key);
    }
  }
  for (const auto& r : e.allowed_v6) {
    routes_v6_.remove(V6Key{r.address, r.prefix});
    if (r.prefix == 128) {
      hosts_v6_.remove(r.address);
    } else {
      wide_v6_.remove(r, e.key);
    }
  }
  auto locked = e.session.lock();
  if (locked->endpoint) unindex_endpoint(*locked->endpoint);
}

void PeerTable::index_endpoint(const Endpoint& e, const std::string& key) {
  std::lock_guard lock(endpoint_observer_lock_);
  by_endpoint_.insert(e, key);
  if (endpoint_observer_) endpoint_observer_->added(e);
}

void PeerTable::unindex_endpoint(const Endpoint& e) {
  std::lock_guard lock(endpoint_observer_lock_);
  by_endpoint_.remove(e);
  if (endpoint_observer_) endpoint_observer_->removed(e);
}

void PeerTable::observe_endpoints(EndpointObserver* o) {
  std::lock_guard lock(endpoint_observer_lock_);
  endpoint_observer_ = o;
  if (o) by_endpoint_.for_each([o](const Endpoint& e, const std::string&) { o->added(e); });
}

// The returned pointer shares ownership, so an entry stays usable after it has been removed from
// the table.
PeerTable::EntryPtr PeerTable::get(const std::string& key) const {
  auto found = by_key_.get(key);
  return found ? std::move(*found) : nullptr;
}

namespace {

// Calls fn(key) for the owner of `addr`: the host index first, then the widest routes' most
// specific match. The index stays read-locked while fn runs (an index, then the primary map).
template <typename Fn>
void find_owner_v4(const ShardedMap<uint32_t, std::string>& hosts, const WideRoutes<V4Route>& wide,
                   uint32_t addr, Fn&& fn) {
  if (hosts.visit(addr, fn)) return;
  wide.find_first([&](const V4Route& r) { return (addr & r.mask) == r.network; }, fn);
}

template <typename Fn>
void find_owner_v6(const ShardedMap<Ip6, std::string>& hosts, const WideRoutes<V6Route>& wide,
                   const Ip6& addr, Fn&& fn) {
  if (hosts.visit(addr, fn)) return;
  wide.find_first([&](const V6Route& r) { return v6_prefix_match(addr, r.address, r.prefix); }, fn);
}

}  // namespace

PeerTable::EntryPtr PeerTable::lookup_v4(uint32_t dst) const {
  EntryPtr out;
  find_owner_v4(hosts_v4_, wide_v4_, dst, [&](const std::string& key) { out = get(key); });
  return out;
}

PeerTable::EntryPtr PeerTable::lookup_v6(const Ip6& dst) const {
  EntryPtr out;
  find_owner_v6(hosts_v6_, wide_v6_, dst, [&](const std::string& key) { out = get(key); });
  return out;
}

bool PeerTable::owns_v4(const std::string& key, uint32_t addr) const {
  bool owns = false;
  find_owner_v4(hosts_v4_, wide_v4_, addr, [&](const std::string& k) { owns = k == key; });
  return owns;
}

bool PeerTable::owns_v6(const std::string& key, const Ip6& addr) const {
  bool owns = false;
  find_owner_v6(hosts_v6_, wide_v6_, addr, [&](const std::string& k) { owns = k == key; });
  return owns;
}

PeerTable::EntryPtr PeerTable::lookup_endpoint(const Endpoint& src) const {
  EntryPtr out;
  by_endpoint_.visit(src, [&](const std::string& key) { out = get(key); });
  return out;
}

void PeerTable::update_endpoint(const std::string& key, const Endpoint& addr) {
  EntryPtr e = get(key);
  if (!e) return;
  auto locked = e->session.lock();
  if (locked->endpoint) unindex_endpoint(*locked->endpoint);
  locked->endpoint = addr;
  index_endpoint(addr, key);
  e->views.with([&](PeerViews& v) { v.endpoint = addr; });
  e->changes.fetch_add(1, std::memory_order_release);
}

// Shards are visited one after another, so the result need not match the table at any single
// instant.
void PeerTable::snapshot(std::vector<EntryPtr>& out) const {
  by_key_.for_each([&](const std::string&, const EntryPtr& e) { out.push_back(e); });
}

std::vector<V4Route> PeerTable::collect_v4_routes() const {
  std::vector<V4Route> out;
  by_key_.for_each([&](const std::string&, const EntryPtr& e) {
    out.insert(out.end(), e->allowed_v4.begin(), e->allowed_v4.end());
  });
  return out;
}

std::optional<uint32_t> allocate_address(std::string_view vpn_network, const PeerTable& table,
                                         const std::vector<uint32_t>& freed) {
  auto cidr = parse_v4_cidr(vpn_network);
  // A /30 leaves exactly one address to offer, network + 2; longer prefixes leave none.
  if (!cidr || cidr->prefix > 30) return std::nullopt;
  const uint32_t network = cidr->address & cidr->mask;
  const uint32_t broadcast = cidr->address | ~cidr->mask;
  // network + 1 is never offered, nor the broadcast address.
  std::optional<uint32_t> first = table.first_free_host(network + 2, broadcast);
  for (uint32_t host : freed) {
    if (host >= network + 2 && host < broadcast && (!first || host < *first)) first = host;
  }
  // The address counts as held only once an entry with its /32 is inserted, so two calls before
  // that can return the same one.
  return first;
}

}  // namespace vpn::peer
