/*
 * Checks the sharded map against std::map under a long run of mixed operations, then its
 * early-stop and visit calls separately. The fixed seed makes a failing sequence repeatable.
 */
#include "util/sharded_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vpn {
namespace {

// Random operations against std::map as the model, with a fixed seed.
TEST(ShardedMap, AgreesWithStdMapUnderRandomOperations) {
  ShardedMap<std::string, int> map;
  std::map<std::string, int> model;
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Only 500 keys for 20000 operations, so overwrites, removals of present keys and lookups of
    // absent ones all occur often.
    std::string key = "k" + std::to_string(rng() % 500);
    int value = static_cast<int>(rng() % 1000);
    // Half of the draws insert, a quarter remove and a quarter look up.
    switch (rng() % 4) {
      case 0:
      case 1: {
        auto old = map.insert(key, value);
        auto it = model.find(key);
        EXPECT_EQ(old.has_value(), it != model.end());
        if (old && it != model.end()) {
          EXPECT_EQ(*old, it->second);
        }
        // Updated after the comparison, because insert returns the value held before the call.
        model[key] = value;
        break;
      }
      case 2: {
        auto old = map.remove(key);
        EXPECT_EQ(old.has_value(), model.erase(key) == 1);
        break;
      }
      default: {
        auto got = map.get(key);
        auto it = model.find(key);
        ASSERT_EQ(got.has_value(), it != model.end());
        if (got) {
          EXPECT_EQ(*got, it->second);
        }
      }
    }
  }
  EXPECT_EQ(map.size(), model.size());
  // Collecting into a sorted map makes the comparison independent of the walking order.
  std::map<std::string, int> walked;
  map.for_each([&](const std::string& k, int v) { walked[k] = v; });
  EXPECT_EQ(walked, model);
}

TEST(ShardedMap, ForEachStopsWhenAskedAndVisitSeesValue) {
  ShardedMap<uint32_t, int> map;
  for (uint32_t i = 0; i < 100; ++i) (void)map.insert(i, static_cast<int>(i) * 2);
  int seen = 0;
  // The callback returns false on its tenth call, so the walk must end there and not go on in
  // another shard.
  map.for_each([&](uint32_t, int) { return ++seen < 10; });
  EXPECT_EQ(seen, 10);
  int got = -1;
  // visit passes the stored value, 21 * 2, to the callback and returns whether the key was found.
  EXPECT_TRUE(map.visit(21, [&](int v) { got = v; }));
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(map.visit(1000, [&](int) {}));
}

TEST(ShardedMap, HashIsSeededPerProcess) {
  // The same bytes hash alike within a process; the seed is not all zero.
  const std::string a = "peer-key";
  EXPECT_EQ(seeded_hash(a.data(), a.size()), seeded_hash(a.data(), a.size()));
  EXPECT_FALSE(hash_seed()[0] == 0 && hash_seed()[1] == 0);
}

}  // namespace
}  // namespace vpn
