// PeerTable: the node's registry of WireGuard peers and its indexes (by key, by route, by host
// address, by endpoint), plus the join lock and the address pool.
//
// Lock order (the one nesting in this module): an index shard, then a by_key shard, never the
// reverse. An entry's session lock may be held while a by_endpoint shard is changed
// (update_endpoint, remove_peer); nobody takes a session lock while holding an index shard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "peer/endpoint.h"
#include "peer/host_pool.h"
#include "peer/routes.h"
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

// A field of an entry that the cached view texts (PeerViews) are made from. A callback that can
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

// Texts of an entry as the control API's peer views write it, cached because every join answer
// lists every peer. Each text is valid while its stamp equals the entry's change count; the count
// is read before the fields the text is made from, so a write racing with a rebuild leaves a stamp
// that is already stale (never a stale text under a current stamp).
struct PeerViews {
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t info_stamp = kNone;
  std::string info;       // the PeerInfo object with the three counters cut out (see info_cuts)
  size_t info_cuts[3]{};  // where tx_bytes, rx_bytes and last_handshake go
  uint64_t mesh_stamp = kNone;
  std::string mesh;  // the whole mesh peer object
  // The endpoint as the views show it: a copy of the session's, written together with it (by
  // make_peer_entry and update_endpoint), so that a listing needs no session lock (the data plane
  // holds that one around its packet work) and can run under the table's listing lock.
  std::optional<Endpoint> endpoint;
};

struct PeerEntry {
  // First the fields that every peer list reads for every peer, together at the start of the
  // object (next to the shared_ptr's counts), so one listing touches few cache lines per peer.
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
  // Written by the data-plane thread only; atomic so the control API can read it at any time.
  std::atomic<uint64_t> last_handshake{0};
  // Moved after every change of the endpoint, the name or the version (see PeerViews).
  std::atomic<uint64_t> changes{0};
  // Join compares every peer's name with the one it is given: the digest lets it skip the name
  // lock for the (nearly all) peers whose digest differs.
  std::atomic<uint64_t> name_digest{0};
  // Where the PeerInfo text of `views` lives, set on each rebuild: only a hint for fetching it
  // ahead of time (a stale value costs a useless prefetch, nothing else; it is never read through).
  mutable std::atomic<const char*> info_hint{nullptr};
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

class PeerTable {
 public:
  using EntryPtr = std::shared_ptr<PeerEntry>;

  // Inserts a new peer or replaces the one with the same key. A peer holding an identical route is
  // removed entirely first.
  void add_peer(const crypto::SecretKey& server_private, const Key32& public_key,
                std::vector<V4Route> v4, std::vector<V6Route> v6, std::optional<Endpoint> endpoint,
                uint16_t keepalive);
  // Registers a fully built entry under its key and in the indexes without evicting anybody.
  void insert_entry(EntryPtr entry);
  void remove_peer(const std::string& key);

  EntryPtr get(const std::string& key) const;
  EntryPtr lookup_v4(uint32_t dst) const;
  EntryPtr lookup_v6(const Ip6& dst) const;
  EntryPtr lookup_endpoint(const Endpoint& src) const;
  void update_endpoint(const std::string& key, const Endpoint& addr);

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
  // table. This is the walk for views of every peer: an array is walked without chasing a pointer
  // per hash node, and the entries a few places ahead are fetched while one is written out.
  template <typename Fn>
  void for_each_listed(Fn&& fn) const {
    std::shared_lock lock(listing_lock_);
    // Two steps ahead: the entry's leading lines first, then (once they are in) its text.
    // Few enough requests in flight that the fetches themselves do not queue.
    constexpr size_t kAhead = 4, kTextAhead = 2;
    const size_t n = listing_.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        // The entry's leading fields: counters, digests, the info text fields.
        const char* next = reinterpret_cast<const char*>(listing_[i + kAhead].get());
        for (size_t line = 0; line < kListedBytes; line += 64) __builtin_prefetch(next + line);
      }
      if (i + kTextAhead < n) {
        const char* text = listing_[i + kTextAhead]->info_hint.load(std::memory_order_relaxed);
        if (text != nullptr) {
          for (size_t line = 0; line < 256; line += 64) __builtin_prefetch(text + line);
        }
      }
      fn(static_cast<const PeerEntry&>(*listing_[i]));
    }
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
  // The leading bytes of an entry that listings read (counters, digests, the info text fields).
  static constexpr size_t kListedBytes = 192;

  void remove_indexes(PeerEntry& e);
  // Under listing_lock_ (written).
  void count_hosts(const PeerEntry* added, const PeerEntry* gone);

  ShardedMap<std::string, EntryPtr> by_key_;
  ShardedMap<V4Key, std::string> routes_v4_;
  ShardedMap<V6Key, std::string> routes_v6_;
  ShardedMap<uint32_t, std::string> hosts_v4_;
  ShardedMap<Ip6, std::string> hosts_v6_;
  ShardedMap<Endpoint, std::string> by_endpoint_;
  // Guards listing_ and taken_hosts_, and is held across each by_key_ insert and removal so that
  // both always hold exactly the entries of by_key_. Taken before a by_key_ shard, never after.
  mutable std::shared_mutex listing_lock_;
  std::vector<EntryPtr> listing_;  // the entries of by_key_, each at its listing_slot
  // The /32 networks of the entries in by_key_ (not hosts_v4_, which can keep a replaced entry's
  // addresses).
  HostPool taken_hosts_;
  std::mutex join_lock_;
};

// The next free IPv4 host address of `vpn_network` (from network + 2 upward, below broadcast, not
// held as a /32 by any peer); none when exhausted or when the text is not a CIDR with prefix <= 30.
std::optional<uint32_t> allocate_address(std::string_view vpn_network, const PeerTable& table);

}  // namespace vpn::peer
