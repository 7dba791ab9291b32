/*
 * Runs two writers and two readers over the same 256 keys. A value is computed from its key, so a
 * reader can recognise a torn or misplaced value without knowing which writer stored it or when.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/sharded_map.h"

namespace vpn {
namespace {

// Writers and readers on overlapping keys; every value read must be one a writer stored.
TEST(ShardedMapConcurrency, ReadersSeeOnlyWrittenValues) {
  ShardedMap<uint32_t, uint64_t> map;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 5000; ++i) {
        // Since 7 and 256 share no factor, the threads all walk through the full key range.
        uint32_t k = (i * 7 + static_cast<uint32_t>(t)) % 256;
        if (t % 2 == 0) {
          (void)map.insert(k, uint64_t{k} * 1000 + 1);
          if (i % 3 == 0) (void)map.remove(k);
        } else {
          // A missing key is fine, because writers also remove.
          if (auto v = map.get(k); v && *v != uint64_t{k} * 1000 + 1) bad = true;
          map.for_each([&](uint32_t key, uint64_t v) {
            if (v != uint64_t{key} * 1000 + 1) bad = true;
          });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  EXPECT_LE(map.size(), 256u);
}

}  // namespace
}  // namespace vpn
