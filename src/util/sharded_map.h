// ShardedMap: a concurrent hash map split into shards, each with its own reader-writer lock.
// Keys are hashed with a per-process random seed (SipHash-1-3), so outside input cannot pick
// colliding keys. Every operation holds one shard lock only for that operation.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vpn {

// Per-process random hash key, drawn once from the random source.
const std::array<uint64_t, 2>& hash_seed();

// SipHash-1-3 of `data` under the process hash seed.
uint64_t seeded_hash(const void* data, size_t len);

// Byte views of the key types the node uses. Add an overload next to a new key type.
inline std::span<const uint8_t> key_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
template <typename T>
  requires std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>
inline std::span<const uint8_t> key_bytes(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof(T)};
}

template <typename K>
struct SeededHash {
  size_t operator()(const K& k) const {
    auto b = key_bytes(k);
    return static_cast<size_t>(seeded_hash(b.data(), b.size()));
  }
};

template <typename K, typename V, size_t kShards = 16>
class ShardedMap {
 public:
  std::optional<V> get(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lock(s.mutex);
    return s.map.count(k) != 0;
  }

  // Calls fn(const V&) with the shard's read lock held; returns false when the key is absent.
  template <typename Fn>
  bool visit(const K& k, Fn&& fn) const {
    const Shard& s = shard(k);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }

  // Inserts or replaces; returns the previous value, if any.
  std::optional<V> insert(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(k, std::move(v));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }

  std::optional<V> remove(const K& k) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Removes the entry only when pred(const V&) holds for it, under the shard's write lock;
  // returns the removed value. For records that a newer one may have replaced meanwhile.
  template <typename Pred>
  std::optional<V> remove_if(const K& k, Pred&& pred) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Decide-and-store under one write lock: fn(const V* current) (nullptr when absent) returns
  // true to store `v` in place of the current value. Returns whether `v` was stored; the value
  // it replaced, if any, goes to `replaced` so that it is released after the lock.
  template <typename Fn>
  bool insert_if(const K& k, V v, Fn&& fn, std::optional<V>& replaced) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(k);
    if (!fn(it == s.map.end() ? nullptr : &std::as_const(it->second))) return false;
    if (it == s.map.end()) {
      s.map.emplace(k, std::move(v));
    } else {
      replaced.emplace(std::move(it->second));
      it->second = std::move(v);
    }
    return true;
  }

  // Visits every entry, one shard at a time under that shard's read lock. fn(const K&, const V&)
  // returns void, or bool where false stops the walk.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) {
        if constexpr (std::is_same_v<decltype(fn(k, v)), bool>) {
          if (!fn(k, v)) return;
        } else {
          fn(k, v);
        }
      }
    }
  }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for_each([&](const K& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, SeededHash<K>> map;
  };

  Shard& shard(const K& k) { return shards_[index(k)]; }
  const Shard& shard(const K& k) const { return shards_[index(k)]; }
  // The top bits pick the shard; the map inside uses the whole hash, so both stay spread.
  static size_t index(const K& k) { return (SeededHash<K>{}(k) >> 48) % kShards; }

  std::array<Shard, kShards> shards_;
};

}  // namespace vpn
