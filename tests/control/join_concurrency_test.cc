// Joins from several connections at once, alongside readers, removals and expiry scans: every new
// peer gets its own address (the join lock serialises counting, allocating and adding), and the
// answers match the table afterwards.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "control/expiry.h"
#include "node_fixture.h"
#include "util/base64.h"

namespace vpn::control {
namespace {

using namespace vpn::testing;

std::string key_text(int i) {
  crypto::Bytes32 k{};
  k[0] = static_cast<uint8_t>(i);
  k[1] = 0xC3;
  return base64::encode(k);
}

TEST(JoinConcurrency, DistinctAddresses) {
  NodeOptions o;
  o.mesh = true;
  TestNode node(o);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 12;
  std::mutex answers_mutex;                    // guards answers
  std::map<std::string, std::string> answers;  // key -> answered address
  std::atomic<bool> done{false};

  std::vector<std::thread> joiners;
  for (int t = 0; t < kThreads; ++t) {
    joiners.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = key_text(t * kPerThread + i);
        Reply r = node.call("POST", "/api/v1/join",
                            "{\"public_key\":\"" + key + "\",\"name\":\"n" + std::to_string(t) +
                                "-" + std::to_string(i) + "\"}");
        ASSERT_EQ(r.status, 200) << r.body;
        std::string address = r.body.substr(12, r.body.find('"', 12) - 12);
        std::lock_guard lock(answers_mutex);
        answers[key] = address;
      }
    });
  }
  // Readers and a scan that expires nothing (no owner, no ttl) run meanwhile; a bystander peer is
  // added and removed over and over.
  std::thread reader([&] {
    PeerExpiry expiry(node.table, node.acl, 0, nullptr);
    while (!done.load()) {
      EXPECT_EQ(node.call("GET", "/api/v1/mesh/peers").status, 200);
      EXPECT_TRUE(expiry.run_once(unix_now()).empty());
      EXPECT_EQ(node.call("POST", "/api/v1/peers",
                          "{\"public_key\":\"" + kKey5 + "\",\"allowed_ips\":[\"10.99.0.0/16\"]}")
                    .status,
                201);
      EXPECT_EQ(node.call("DELETE", "/api/v1/peers/" + kKey5.substr(0, 43) + "%3D").status, 200);
    }
  });
  for (auto& t : joiners) t.join();
  done.store(true);
  reader.join();

  ASSERT_EQ(answers.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> distinct;
  for (const auto& [key, address] : answers) {
    distinct.insert(address);
    auto e = node.table->get(key);
    ASSERT_TRUE(e);
    ASSERT_FALSE(e->allowed_v4.empty());
    EXPECT_EQ(peer::route_text(e->allowed_v4.front()), address);
  }
  EXPECT_EQ(distinct.size(), answers.size());
  EXPECT_EQ(node.table->count(), answers.size());
}

}  // namespace
}  // namespace vpn::control
