// PeerOps over the real PeerTable and AclStore: owner lookups, removal with the access rules,
// and the key snapshot the shutdown request walks.
#include "control/entry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/base64.h"

namespace vpn::control {
namespace {

TEST(TablePeerOps, OwnersRemovalAndKeys) {
  auto table = std::make_shared<peer::PeerTable>();
  auto acl = std::make_shared<wireguard::AclStore>();
  crypto::SecretKey server;
  server.bytes().fill(7);
  std::vector<std::string> keys;
  for (uint8_t i = 1; i <= 3; ++i) {
    peer::Key32 pub{};
    pub.fill(i);
    table->add_peer(server, pub, {peer::V4Route{0x0A000000u + i, 0xFFFFFFFFu, 32}}, {},
                    std::nullopt, 0);
    keys.push_back(base64::encode(pub));
  }
  table->get(keys[0])->owner.with([](peer::Owner& o) { o = {"dev-1", 99}; });
  acl->rules_v4.insert(keys[0], {wireguard::AclRuleV4{0, 0, false}});
  acl->rules_v6.insert(keys[0], {wireguard::AclRuleV6{}});

  auto ops = make_peer_ops(table, acl);
  EXPECT_EQ(ops->count(), 3u);
  EXPECT_EQ(ops->owner_device_id(keys[0]), "dev-1");
  EXPECT_EQ(ops->owner_device_id(keys[1]), "");
  EXPECT_EQ(ops->owner_device_id("unknown"), std::nullopt);

  auto listed = ops->public_keys();
  std::sort(listed.begin(), listed.end());
  auto want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  ops->remove_acl(keys[0]);
  ops->remove_peer(keys[0]);
  ops->remove_peer("unknown");  // no error
  EXPECT_EQ(ops->count(), 2u);
  EXPECT_EQ(table->get(keys[0]), nullptr);
  EXPECT_FALSE(acl->rules_v4.contains(keys[0]));
  EXPECT_FALSE(acl->rules_v6.contains(keys[0]));
  EXPECT_EQ(table->lookup_v4(0x0A000001u), nullptr);  // its route went with it
}

}  // namespace
}  // namespace vpn::control
