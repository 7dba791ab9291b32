// PeerTable: the node's registry of WireGuard peers and its indexes (by key, by route, by host
// address, by endpoint), plus the join lock and the address pool.
//
// Lock order (the one nesting in this module): an index shard, then a by_key shard, never the
// reverse. An entry's session lock may be held while a by_endpoint shard is changed
// (update_endpoint, remove_peer; the endpoint observer's lock in between, a leaf but for those
// shards); nobody takes a session lock while holding an index shard.
// The listing lock comes before a by_key shard; the list of retired view texts is a leaf, taken
// under the listing lock or under an entry's views lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "peer/endpoint.h"
#include "peer/host_pool.h"
#include "peer/routes.h"
#include "peer/wide_routes.h"
#include "util/crypto.h"
#include "util/guarded.h"
#include "util/sharded_map.h"
#include "wgproto/session.h"

namespace vpn::peer {

using Key32 = crypto::Bytes32;

struct Owner {
  std::string device_id;
  uint64_t expires_at = 0;  // UNIX seconds at which the owner's token expires, 0 = never
};

// What the session lock guards: the WireGuard session and the endpoint, always together.
struct SessionState {
  std::unique_ptr<wgproto::Session> tunnel;
  std::optional<Endpoint> endpoint;
};

// A field of an entry that the cached view texts (ViewText) are made from. A callback that can
// change the value (one taking T&) moves the entry's change count once it has run, still under
// the field's lock; a callback taking const T& is a plain read and moves nothing.
template <typename T>
class Watched {
 public:
  using DigestFn = uint64_t (*)(const T&);
  explicit Watched(std::atomic<uint64_t>& changes) : changes_(changes) {}
  // Also keeps `digest` = fn(value) up to date (stored under the lock, after each change), for
  // readers that may skip the lock when the digest already rules a value out.
  Watched(std::atomic<uint64_t>& changes, std::atomic<uint64_t>& digest, DigestFn fn)
      : changes_(changes), digest_(&digest), digest_fn_(fn) {
    digest.store(fn(T{}), std::memory_order_relaxed);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    if constexpr (std::is_invocable_v<Fn&, const T&>) {
      return std::as_const(value_).with(std::forward<Fn>(fn));
    } else {
      return value_.with([&](T& v) -> decltype(auto) {
        Bump bump{changes_, digest_, digest_fn_, v};
        return fn(v);
      });
    }
  }
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    return value_.with(std::forward<Fn>(fn));
  }

 private:
  struct Bump {
    std::atomic<uint64_t>& changes;
    std::atomic<uint64_t>* digest;
    DigestFn digest_fn;
    const T& value;
    ~Bump() {
      if (digest != nullptr) digest->store(digest_fn(value), std::memory_order_release);
      changes.fetch_add(1, std::memory_order_release);
    }
  };
  Guarded<T> value_;
  std::atomic<uint64_t>& changes_;
  std::atomic<uint64_t>* digest_ = nullptr;
  DigestFn digest_fn_ = nullptr;
};

// A 64-bit FNV-1a digest of a text (the name digest of an entry).
uint64_t text_digest(const std::string& text);

// A text made from an entry for the control API's peer views, cached because every join answer
// lists every peer. Immutable once published: listings read it without a lock. `stamp` is the
// entry's change count read before the fields the text was made from, so a write racing with the
// making leaves a text that is already stale (never a stale text under a current stamp).
class ViewText {
 public:
  static constexpr size_t kMaxCuts = 3;
  struct Free {
    void operator()(const ViewText* t) const;
  };
  using Ptr = std::unique_ptr<const ViewText, Free>;

  // `cuts`: offsets into `text` where a reader splices in values that change too often to cache.
  static Ptr make(uint64_t stamp, std::string_view text, const uint32_t* cuts, size_t ncuts);

  uint64_t stamp() const { return stamp_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), size_}; }
  uint32_t cut(size_t i) const { return cuts_[i]; }

 private:
  ViewText() = default;
  uint64_t stamp_ = 0;
  uint32_t size_ = 0;
  uint32_t cuts_[kMaxCuts]{};
  // The text's bytes follow the object in the same allocation.
};

// The texts an entry caches (see PeerTable::view_text).
enum class ViewKind : size_t { info = 0, mesh = 1 };
inline constexpr size_t kViewKinds = 2;

// What the views' lock guards: the endpoint as the views show it, a copy of the session's written
// together with it (by make_peer_entry and update_endpoint), so that a listing needs no session
// lock (the data plane holds that one around its packet work). Rebuilds of the view texts are
// made under this lock too, one at a time per entry.
struct PeerViews {
  std::optional<Endpoint> endpoint;
};

// Aligned so that the fields every listing reads for every peer share one cache line.
struct alignas(64) PeerEntry {
  PeerEntry() = default;
  PeerEntry(const PeerEntry&) = delete;
  PeerEntry& operator=(const PeerEntry&) = delete;
  ~PeerEntry();

  // The first cache line: everything a listing of all peers reads for each of them.
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
  // Written by the data-plane thread only; atomic so the control API can read it at any time.
  std::atomic<uint64_t> last_handshake{0};
  // Moved after every change of the endpoint, the name or the version (see ViewText).
  std::atomic<uint64_t> changes{0};
  // Join compares every peer's name with the one it is given: the digest lets it skip the name
  // lock for the (nearly all) peers whose digest differs.
  std::atomic<uint64_t> name_digest{0};
  // The current text of each ViewKind, owned by the entry; replaced by PeerTable::view_text.
  mutable std::atomic<const ViewText*> view_texts[kViewKinds]{};

  // Lock order: session, then views (update_endpoint); views, then name, then version (a rebuild
  // of the texts). Both are leaves below the table's listing lock.
  mutable Guarded<PeerViews> views;
  Watched<std::string> name{changes, name_digest, &text_digest};

  Key32 public_key{};
  std::string key;  // standard base64 of public_key: the peer's identity everywhere else
  uint16_t persistent_keepalive = 0;
  uint64_t joined_at = 0;
  std::vector<V4Route> allowed_v4;  // fixed at creation, read without a lock
  std::vector<V6Route> allowed_v6;

  // The session lock: held around one encapsulate + send, one tick, or one decapsulate with its
  // flush. Never held while calling into the PeerTable's indexes, except by the table itself.
  // The endpoint changes only through PeerTable::update_endpoint, which moves `changes`.
  Guarded<SessionState> session;

  Watched<std::string> version{changes};
  Guarded<Owner> owner;

  // The entry's place in its table's listing; the table's business, guarded by its listing lock.
  size_t listing_slot = 0;
};

// Builds an entry with a fresh session (no pre-shared key, keepalive when non-zero), joined_at =
// now, counters zero; the endpoint goes into the session state. Used by add_peer and by re-key.
std::shared_ptr<PeerEntry> make_peer_entry(const crypto::SecretKey& server_private,
                                           const Key32& public_key, std::vector<V4Route> v4,
                                           std::vector<V6Route> v6,
                                           std::optional<Endpoint> endpoint, uint16_t keepalive);

struct V4Key {
  uint32_t network = 0;
  uint32_t mask = 0;
  friend bool operator==(const V4Key&, const V4Key&) = default;
};
struct V6Key {
  Ip6 address{};
  uint8_t prefix = 0;
  friend bool operator==(const V6Key&, const V6Key&) = default;
};

// Told of every endpoint that enters or leaves the table's by-endpoint index, in the order of the
// changes (a copy of the index kept elsewhere: the kernel's socket filter). Called under the
// table's observer lock: it must not call back into the table.
class EndpointObserver {
 public:
  virtual void added(const Endpoint& e) = 0;
  virtual void removed(const Endpoint& e) = 0;

 protected:
  ~EndpointObserver() = default;
};

class PeerTable {
 public:
  using EntryPtr = std::shared_ptr<PeerEntry>;

  // Inserts a new peer or replaces the one with the same key. A peer holding an identical route is
  // removed entirely first.
  void add_peer(const crypto::SecretKey& server_private, const Key32& public_key,
                std::vector<V4Route> v4, std::vector<V6Route> v6, std::optional<Endpoint> endpoint,
                uint16_t keepalive);
  // add_peer for an entry already built (make_peer_entry): the holders of its identical routes
  // (route_holders) are removed entirely, then the entry is inserted.
  void add_entry(EntryPtr entry);
  // Registers a fully built entry under its key and in the indexes without evicting anybody.
  void insert_entry(EntryPtr entry);
  // The keys other than the entry's own that hold one of its routes exactly: the peers that
  // add_entry would remove. Each key once, in route order.
  std::vector<std::string> route_holders(const PeerEntry& entry) const;
  void remove_peer(const std::string& key);

  EntryPtr get(const std::string& key) const;
  // The peer that owns an address: its host route (/32, /128) if one holds it, else the most
  // specific wider route that contains it (see WideRoutes for a tie).
  EntryPtr lookup_v4(uint32_t dst) const;
  EntryPtr lookup_v6(const Ip6& dst) const;
  // Whether the most specific route that contains `addr` is held under `key` (no by_key lookup):
  // a source address inside one of a peer's networks may still belong to another peer's narrower
  // route.
  bool owns_v4(const std::string& key, uint32_t addr) const;
  bool owns_v6(const std::string& key, const Ip6& addr) const;
  EntryPtr lookup_endpoint(const Endpoint& src) const;
  bool knows_endpoint(const Endpoint& src) const { return by_endpoint_.contains(src); }
  void update_endpoint(const std::string& key, const Endpoint& addr);
  // Tells `o` (through added) of every endpoint in the index now, then of every change; null
  // stops. One observer at a time; it must outlive its observation.
  void observe_endpoints(EndpointObserver* o);

  // Calls fn(const std::string& key, const EntryPtr&) for every entry, one by_key shard at a time
  // under its read lock: fn must not take a session lock or call back into the table (an entry's
  // views, name, version and owner locks are fine: nobody holding them waits for the table).
  template <typename Fn>
  void peers(Fn&& fn) const {
    by_key_.for_each(std::forward<Fn>(fn));
  }
  // Calls fn(const PeerEntry&) for every entry, in the order of the table's listing (an array
  // beside by_key holding the same entries), under the listing's read lock: table writers wait
  // meanwhile, lookups do not. fn must be brief, take no session lock and not call back into the
  // table except through view_text. This is the walk for views of every peer: an array is walked
  // without chasing a pointer per hash node, and the entries a few places ahead are fetched while
  // one is written out (with `texts`, their cached texts of that kind as well).
  template <typename Fn>
  void for_each_listed(Fn&& fn) const {
    walk_listing(std::forward<Fn>(fn), nullptr);
  }
  template <typename Fn>
  void for_each_listed(ViewKind texts, Fn&& fn) const {
    walk_listing(std::forward<Fn>(fn), &texts);
  }

  // Only inside a for_each_listed walk: the entry's cached text of `kind`, first remade when the
  // entry changed since it was made. make(const PeerEntry&, const PeerViews&, std::string& text,
  // uint32_t* cuts) writes the text and returns how many cuts (at most ViewText::kMaxCuts) it
  // set. The text stays valid until the walk ends: a replaced text is freed only while the
  // listing is write-locked.
  template <typename Make>
  const ViewText& view_text(const PeerEntry& e, ViewKind kind, Make&& make) const {
    std::atomic<const ViewText*>& slot = e.view_texts[static_cast<size_t>(kind)];
    const ViewText* t = slot.load(std::memory_order_acquire);
    if (t != nullptr && t->stamp() == e.changes.load(std::memory_order_acquire)) return *t;
    e.views.with([&](const PeerViews& v) {
      t = slot.load(std::memory_order_acquire);  // another walk may have remade it meanwhile
      const uint64_t stamp = e.changes.load(std::memory_order_acquire);
      if (t != nullptr && t->stamp() == stamp) return;
      std::string text;
      uint32_t cuts[ViewText::kMaxCuts]{};
      const size_t ncuts = make(e, v, text, cuts);
      ViewText::Ptr fresh = ViewText::make(stamp, text, cuts, ncuts);
      t = fresh.get();
      retire(ViewText::Ptr(slot.exchange(fresh.release(), std::memory_order_acq_rel)));
    });
    return *t;
  }

  // Appends every entry to `out` (which keeps its capacity between calls: no allocation once warm).
  void snapshot(std::vector<EntryPtr>& out) const;
  size_t count() const { return by_key_.size(); }
  // The lowest address in [from, below) that is not the network of any entry's /32 route.
  std::optional<uint32_t> first_free_host(uint32_t from, uint32_t below) const;
  std::vector<V4Route> collect_v4_routes() const;

  // Held by join across counting, allocating and adding; guards no data.
  std::mutex& join_lock() { return join_lock_; }

 private:
  template <typename Fn>
  void walk_listing(Fn&& fn, const ViewKind* texts) const {
    {
      std::shared_lock lock(listing_lock_);
      // The entry's first line well ahead, then (once it is in) the text it points to. Enough
      // requests in flight to hide the latency, few enough that they do not queue.
      constexpr size_t kAhead = 12, kTextAhead = 6, kTextBytes = 256;
      const size_t n = listing_.size();
      const EntryPtr* entries = listing_.data();
      for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(entries[i + kAhead].get());
        if (texts != nullptr && i + kTextAhead < n) {
          const char* t = reinterpret_cast<const char*>(
              entries[i + kTextAhead]->view_texts[static_cast<size_t>(*texts)].load(
                  std::memory_order_relaxed));
          if (t != nullptr) {
            for (size_t line = 0; line < kTextBytes; line += 64) __builtin_prefetch(t + line);
          }
        }
        fn(*entries[i]);
      }
    }
    free_retired();
  }
  // Keeps a replaced view text until no walk can be reading it.
  void retire(ViewText::Ptr text) const;
  // Frees the retired texts when the listing can be write-locked at once (no walk in progress),
  // or waits for that when kRetiredWait texts are waiting.
  void free_retired() const;
  static constexpr size_t kRetiredWait = 4096;
  // Under listing_lock_ (written).
  void free_retired_locked() const;

  void remove_indexes(PeerEntry& e);
  // Every change of by_endpoint_ goes through these, which tell the observer.
  void index_endpoint(const Endpoint& e, const std::string& key);
  void unindex_endpoint(const Endpoint& e);
  // Under listing_lock_ (written).
  void count_hosts(const PeerEntry* added, const PeerEntry* gone);

  ShardedMap<std::string, EntryPtr> by_key_;
  ShardedMap<V4Key, std::string> routes_v4_;
  ShardedMap<V6Key, std::string> routes_v6_;
  ShardedMap<uint32_t, std::string> hosts_v4_;
  ShardedMap<Ip6, std::string> hosts_v6_;
  ShardedMap<Endpoint, std::string> by_endpoint_;
  // Guards endpoint_observer_ and is held across each by_endpoint_ change and its telling, so that
  // the observer's copy follows the index exactly. Taken before a by_endpoint_ shard, never after.
  std::mutex endpoint_observer_lock_;
  EndpointObserver* endpoint_observer_ = nullptr;
  // The routes of routes_v4_ / routes_v6_ that are not host routes, most specific first.
  WideRoutes<V4Route> wide_v4_;
  WideRoutes<V6Route> wide_v6_;
  // Guards listing_ and taken_hosts_, and is held across each by_key_ insert and removal so that
  // both always hold exactly the entries of by_key_. Taken before a by_key_ shard, never after.
  mutable std::shared_mutex listing_lock_;
  std::vector<EntryPtr> listing_;  // the entries of by_key_, each at its listing_slot
  // Replaced view texts, freed under listing_lock_ (written). Taken after listing_lock_.
  mutable std::mutex retired_lock_;
  mutable std::vector<ViewText::Ptr> retired_;
  mutable std::atomic<size_t> retired_count_{0};
  // The /32 networks of the entries in by_key_ (not hosts_v4_, which can keep a replaced entry's
  // addresses).
  HostPool taken_hosts_;
  std::mutex join_lock_;
};

// The next free IPv4 host address of `vpn_network` (from network + 2 upward, below broadcast, not
// held as a /32 by any peer); none when exhausted or when the text is not a CIDR with prefix <= 30.
// `freed`: host addresses of peers about to be removed, counted as free already.
std::optional<uint32_t> allocate_address(std::string_view vpn_network, const PeerTable& table,
                                         const std::vector<uint32_t>& freed = {});

}  // namespace vpn::peer
