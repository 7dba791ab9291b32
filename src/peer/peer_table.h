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
#include <string>
#include <vector>

#include "peer/endpoint.h"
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

struct PeerEntry {
  Key32 public_key{};
  std::string key;  // standard base64 of public_key: the peer's identity everywhere else
  uint16_t persistent_keepalive = 0;
  uint64_t joined_at = 0;
  std::vector<V4Route> allowed_v4;  // fixed at creation, read without a lock
  std::vector<V6Route> allowed_v6;

  // The session lock: held around one encapsulate + send, one tick, or one decapsulate with its
  // flush. Never held while calling into the PeerTable's indexes, except by the table itself.
  Guarded<SessionState> session;

  Guarded<std::string> name;
  Guarded<std::string> version;
  Guarded<Owner> owner;

  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
  // Written by the data-plane thread only; atomic so the control API can read it at any time.
  std::atomic<uint64_t> last_handshake{0};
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
  // under its read lock: fn must not take a session lock or call back into the table.
  template <typename Fn>
  void peers(Fn&& fn) const {
    by_key_.for_each(std::forward<Fn>(fn));
  }
  // Appends every entry to `out` (which keeps its capacity between calls: no allocation once warm).
  void snapshot(std::vector<EntryPtr>& out) const;
  size_t count() const { return by_key_.size(); }
  std::vector<V4Route> collect_v4_routes() const;

  // Held by join across counting, allocating and adding; guards no data.
  std::mutex& join_lock() { return join_lock_; }

 private:
  void remove_indexes(PeerEntry& e);

  ShardedMap<std::string, EntryPtr> by_key_;
  ShardedMap<V4Key, std::string> routes_v4_;
  ShardedMap<V6Key, std::string> routes_v6_;
  ShardedMap<uint32_t, std::string> hosts_v4_;
  ShardedMap<Ip6, std::string> hosts_v6_;
  ShardedMap<Endpoint, std::string> by_endpoint_;
  std::mutex join_lock_;
};

// The next free IPv4 host address of `vpn_network` (from network + 2 upward, below broadcast, not
// held as a /32 by any peer); none when exhausted or when the text is not a CIDR with prefix <= 30.
std::optional<uint32_t> allocate_address(std::string_view vpn_network, const PeerTable& table);

}  // namespace vpn::peer
