// Changes from several connections at once with a state store: joins, re-joins under colliding
// names, removals, access rules, re-keys and expiry scans race, and afterwards the peers restored
// from the file are exactly those in memory (the state lock keeps the file's order of changes the
// same as memory's).
#include <gtest/gtest.h>

#include "control/expiry.h"
#include "node_fixture.h"
#include "state_view.h"
#include "util/base64.h"

namespace vpn::control {
namespace {

using namespace vpn::testing;

std::string key_text(int i) {
  crypto::Bytes32 k{};
  k[0] = static_cast<uint8_t>(i);
  k[1] = 0xD4;
  return base64::encode(k);
}

std::string url_key(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else out.push_back(c);
  }
  return out;
}

TEST(StateConcurrency, FileMatchesMemory) {
  TempDir dir;
  auto opened = store::open_sqlite_store(dir.file("state.db"));
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  NodeOptions o;
  o.state_store = std::move(*opened);
  TestNode node(o);
  auto writer = std::make_shared<StateWriter>(o.state_store);
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  constexpr int kKeys = 12;  // shared by every thread, so that the changes collide

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = key_text((t * 5 + i) % kKeys);
        const std::string other = key_text((t * 7 + i * 3 + 1) % kKeys);
        switch ((t + i) % 5) {
          case 0:
          case 1:  // a name shared by two keys: the later join replaces the earlier peer
            node.call("POST", "/api/v1/join",
                      "{\"public_key\":\"" + key + "\",\"name\":\"n" + std::to_string(i % 3) +
                          "\"}");
            break;
          case 2:
            node.call("PUT", "/api/v1/peers/" + url_key(key) + "/acl",
                      "{\"rules\":[{\"cidr\":\"10.8.0." + std::to_string(i) +
                          "/32\",\"allow\":false}]}");
            break;
          case 3:
            node.call("DELETE", "/api/v1/peers/" + url_key(key));
            break;
          default:
            node.call("POST", "/api/v1/rekey",
                      "{\"old_public_key\":\"" + key + "\",\"new_public_key\":\"" + other + "\"}");
        }
      }
    });
  }
  // Scans that expire nothing, and one that expires everything older than the future.
  threads.emplace_back([&] {
    PeerExpiry keep(node.table, node.acl, 0, nullptr, writer);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(keep.run_once(unix_now()).empty());
  });
  for (auto& t : threads) t.join();
  ASSERT_GT(node.table->count(), 0u);

  auto again = store::open_sqlite_store(dir.file("state.db"));
  ASSERT_TRUE(again.ok()) << again.error_text();
  peer::PeerTable table;
  wireguard::AclStore acl;
  crypto::SecretKey node_key;
  node_key.bytes().fill(7);
  ASSERT_TRUE(restore_state(**again, table, acl, node_key).ok());
  EXPECT_EQ(stored_view(table, acl), stored_view(*node.table, *node.acl));

  // Expiry of every peer reaches the file too.
  PeerExpiry all(node.table, node.acl, 1, nullptr, writer);
  EXPECT_FALSE(all.run_once(unix_now() + 3600).empty());
  auto state = (*again)->load();
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->peers.empty());
}

}  // namespace
}  // namespace vpn::control
