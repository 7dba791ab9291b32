// Joins from several connections at once, alongside readers, removals and expiry scans: every new
// peer gets its own address (the join lock serialises counting, allocating and adding), and the
// answers match the table afterwards.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "control/expiry.h"
#include "control/handlers_status.h"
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

// The kept peer texts under concurrent renames, version changes and roaming, read by two listers
// at once: nothing races (ThreadSanitizer), and once the writers stop, every text shows the
// entry's last values (a write that raced with a rebuild never leaves a stale text standing).
TEST(JoinConcurrency, PeerTextsAlongsideRenamesAndRoaming) {
  peer::PeerTable table;
  crypto::SecretKey priv;
  priv.bytes().fill(7);
  constexpr int kPeers = 16;
  constexpr int kRounds = 300;
  for (int i = 0; i < kPeers; ++i) {
    crypto::Bytes32 k{};
    k[0] = static_cast<uint8_t>(i + 1);
    table.add_peer(priv, k, {peer::V4Route{0x0A080002u + static_cast<uint32_t>(i), 0xFFFFFFFF, 32}},
                   {}, std::nullopt, 0);
  }
  std::vector<peer::PeerTable::EntryPtr> entries;
  table.snapshot(entries);
  std::atomic<bool> done{false};

  auto lister = [&] {
    OutBuffer body;
    while (!done.load()) {
      body.clear();
      write_info_list(body, table);
      write_mesh_list(body, table);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(lister);
  threads.emplace_back(lister);
  threads.emplace_back([&] {  // renames and version changes, as join's re-registration does
    for (int n = 0; n < kRounds; ++n) {
      for (const auto& e : entries) {
        e->name.with([&](std::string& v) { v = "name-" + std::to_string(n); });
        e->version.with([&](std::string& v) { v = "v" + std::to_string(n); });
      }
    }
  });
  threads.emplace_back([&] {  // roaming, as the data plane reports it
    for (int n = 0; n < kRounds; ++n) {
      for (const auto& e : entries) {
        table.update_endpoint(e->key, peer::Endpoint::v4(0xC0000201, static_cast<uint16_t>(n)));
        e->rx_bytes.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  done.store(true);
  threads[0].join();
  threads[1].join();

  const std::string last = std::to_string(kRounds - 1);
  size_t listed = 0;
  table.for_each_listed([&](const peer::PeerEntry& e) {
    ++listed;
    SCOPED_TRACE(e.key);
    OutBuffer out;
    write_peer_info(out, table, e);
    const std::string got(out.view());
    EXPECT_EQ(got, "{\"public_key\":\"" + e.key + "\",\"allowed_ips\":[\"" +
                       peer::route_text(e.allowed_v4.front()) +
                       "\"],\"endpoint\":\"192.0.2.1:" + last +
                       "\",\"tx_bytes\":0,\"rx_bytes\":" + std::to_string(kRounds) +
                       ",\"last_handshake\":0,\"joined_at\":" + std::to_string(e.joined_at) +
                       ",\"name\":\"name-" + last + "\",\"version\":\"v" + last + "\"}");
    OutBuffer mesh_out;
    write_mesh_peer(mesh_out, table, e);
    const std::string mesh(mesh_out.view());
    EXPECT_EQ(mesh, "{\"public_key\":\"" + e.key + "\",\"endpoint\":\"192.0.2.1:" + last +
                        "\",\"allowed_ips\":[\"" + peer::route_text(e.allowed_v4.front()) +
                        "\"],\"name\":\"name-" + last + "\"}");
  });
  EXPECT_EQ(listed, entries.size());
}

}  // namespace
}  // namespace vpn::control
