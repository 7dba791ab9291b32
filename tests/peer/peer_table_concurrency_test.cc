// PeerTable under concurrent adds, removals, re-keys, renames, endpoint updates, lookups and
// listing walks. Run under
// ThreadSanitizer to catch data races and lock-order inversions; the checks after the threads
// stop catch lost or dangling index entries.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "peer/peer_table.h"
#include "test_keys.h"

namespace vpn::peer {
namespace {

constexpr int kKeys = 24;
constexpr int kOpsPerThread = 1500;

Key32 key_of(int i) {
  Key32 k{};
  k[0] = static_cast<uint8_t>(i + 1);
  return k;
}

std::vector<V4Route> routes_of(int i) {
  // Peer i owns 10.8.0.(i+2)/32 and shares 10.(20 + i % 4).0.0/16 with other peers, so adds evict.
  return {make_v4_route(*parse_v4_cidr("10.8.0." + std::to_string(i + 2) + "/32")),
          make_v4_route(*parse_v4_cidr("10." + std::to_string(20 + i % 4) + ".0.0/16"))};
}

Endpoint endpoint_of(int i) { return Endpoint::v4(0xc0000200u + static_cast<uint32_t>(i), 4000); }

TEST(PeerTableConcurrency, MixedOperations) {
  PeerTable table;
  const auto server = testing::private_key(7);
  std::atomic<uint64_t> found{0};

  auto worker = [&](int role, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<PeerTable::EntryPtr> snap;
    for (int op = 0; op < kOpsPerThread; ++op) {
      int i = static_cast<int>(rng() % kKeys);
      switch (role) {
        case 0:  // adder
          table.add_peer(server, key_of(i), routes_of(i), {}, endpoint_of(i), 0);
          break;
        case 1:  // remover
          table.remove_peer(base64::encode(key_of(i)));
          break;
        case 2: {  // re-keyer: the control API's remove + insert_entry
          auto old = table.get(base64::encode(key_of(i)));
          if (!old) break;
          int j = (i + kKeys / 2) % kKeys;
          table.remove_peer(old->key);
          table.insert_entry(make_peer_entry(server, key_of(j), old->allowed_v4, old->allowed_v6,
                                             std::nullopt, old->persistent_keepalive));
          break;
        }
        case 3:  // the data plane: lookups, roaming, session lock around "one packet"
        default: {
          auto e = table.lookup_v4(0x0a080002u + static_cast<uint32_t>(i));
          if (!e) e = table.lookup_v4(0x0a140000u + static_cast<uint32_t>(rng() % 0x40000));
          if (!e) e = table.lookup_endpoint(endpoint_of(i));
          if (e) {
            found.fetch_add(1, std::memory_order_relaxed);
            auto same = e->session.with([&](SessionState& s) {
              return s.endpoint && *s.endpoint == endpoint_of(i);
            });
            if (!same) table.update_endpoint(e->key, endpoint_of(i));
            e->rx_bytes.fetch_add(1, std::memory_order_relaxed);
          }
          snap.clear();
          table.snapshot(snap);
          for (const auto& p : snap) p->session.with([](SessionState&) {});
          (void)table.count();
          // The listing walk and the address pool, as join and the peer views use them.
          size_t listed = 0;
          table.for_each_listed([&](const PeerEntry& p) {
            listed += p.name.with([](const std::string& n) { return n.size(); }) + 1;
          });
          (void)allocate_address("10.8.0.1/24", table);
          break;
        }
        case 4: {  // renames, as join's re-registration does
          if (auto e = table.get(base64::encode(key_of(i)))) {
            e->name.with([&](std::string& n) { n = "n" + std::to_string(op); });
          }
          break;
        }
      }
    }
  };

  // Start from a full table so the readers have something to find however the threads are
  // scheduled.
  for (int i = 0; i < kKeys; ++i) {
    table.add_peer(server, key_of(i), routes_of(i), {}, endpoint_of(i), 0);
  }
  std::vector<std::thread> threads;
  for (int role = 0; role < 4; ++role) {
    threads.emplace_back(worker, role, 1000u + static_cast<uint32_t>(role));
  }
  threads.emplace_back(worker, 3, 77u);  // a second reader
  threads.emplace_back(worker, 0, 78u);  // a second adder
  threads.emplace_back(worker, 4, 79u);  // a renamer
  for (auto& t : threads) t.join();

  // Quiescent checks: every entry is reachable by its key and its own /32; after removing all,
  // nothing is left in any index.
  std::set<std::string> by_key;
  std::set<uint32_t> hosts;
  table.peers([&](const std::string& k, const PeerTable::EntryPtr& e) {
    EXPECT_EQ(k, e->key);
    EXPECT_EQ(table.get(k), e);
    by_key.insert(k);
    for (const auto& r : e->allowed_v4) {
      if (r.prefix == 32) hosts.insert(r.network);
    }
  });
  // The listing holds exactly the entries of by_key, once each, and the pool agrees with a plain
  // search over them.
  std::multiset<std::string> listed;
  table.for_each_listed([&](const PeerEntry& e) { listed.insert(e.key); });
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), by_key);
  EXPECT_EQ(listed.size(), by_key.size());
  std::optional<uint32_t> want;
  for (uint32_t a = 0x0a080002u; a < 0x0a0800ffu && !want; ++a) {
    if (!hosts.count(a)) want = a;
  }
  EXPECT_EQ(allocate_address("10.8.0.1/24", table), want);
  for (int i = 0; i < kKeys; ++i) table.remove_peer(base64::encode(key_of(i)));
  EXPECT_EQ(table.count(), 0u);
  size_t left = 0;
  table.for_each_listed([&](const PeerEntry&) { ++left; });
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(allocate_address("10.8.0.1/24", table), 0x0a080002u);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(table.lookup_v4(0x0a080002u + static_cast<uint32_t>(i)), nullptr);
    EXPECT_EQ(table.lookup_endpoint(endpoint_of(i)), nullptr);
  }
  // How many lookups hit depends on the schedule (removers can empty the table for a while), so
  // `found` is reported, not asserted.
  RecordProperty("lookups_found", static_cast<int>(found.load()));
}

}  // namespace
}  // namespace vpn::peer
