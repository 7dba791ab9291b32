// The control path and the state store: a change that cannot be committed is answered 500 and
// changes nothing; the committed changes, put back into a fresh table, give the same peers and
// rules; at start the configured peers win over stored ones.
#include <gtest/gtest.h>

#include "control/expiry.h"
#include "control/handler_support.h"
#include "control/state_sync.h"
#include "node_fixture.h"
#include "state_view.h"
#include "store/store.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

using namespace vpn::testing;

// Records what it is given; refuses every change while `fail` is set.
class FakeStore : public store::StateStore {
 public:
  // Hands back whatever the test placed in `state`. Applied changes are not folded into it, so a
  // load after an apply still shows the prepared state.
  Result<store::State> load() override { return state; }
  Result<void> apply(const store::Change& c) override {
    // The refusal comes before the recording, so `changes` holds committed changes only and its
    // size can be compared before and after a failure.
    if (fail) return Error{"disk I/O error"};
    changes.push_back(c);
    return {};
  }
  // Atomic, so a test can flip it while another thread is inside apply().
  std::atomic<bool> fail{false};
  std::vector<store::Change> changes;  // written under the writer's state lock
  store::State state;
};

// Key and name are pasted in without JSON escaping, so neither may hold a quote or a backslash.
std::string join_body(const std::string& key, const std::string& name) {
  return "{\"public_key\":\"" + key + "\",\"name\":\"" + name + "\",\"version\":\"1.0\"}";
}

// The token is signed with kAdmin as the HMAC key and names the device in `tid`. Its expiry,
// 4102444800, is the start of the year 2100 in UTC. The static minter keeps one temporary folder
// for all calls.
std::string device_token(const std::string& id) {
  static TokenMinter mint;
  return mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"" + id + "\"}", kAdmin);
}

// Everything a request can change, as the API shows it.
std::string visible_state(TestNode& node) {
  std::string out = node.call("GET", "/api/v1/peers").body;
  // Asks for the rules of all five keys, including those that have no peer, so a rule list left
  // behind by a refused change would alter the text too.
  for (const std::string& key : {kKey1, kKey2, kKey3, kKey4, kKey5}) {
    out += "\n" + node.call("GET", "/api/v1/peers/" + key + "/acl").body;
  }
  return out;
}

TEST(StateSync, FailedCommitChangesNothing) {
  auto fake = std::make_shared<FakeStore>();
  NodeOptions o;
  o.mesh = true;
  o.state_store = fake;
  TestNode node(o);
  // The setup gives the refused requests something to damage: a named peer, a peer with a route of
  // its own and a rule list.
  ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1, "a")).status, 200);
  ASSERT_EQ(node.call("POST", "/api/v1/peers",
                      "{\"public_key\":\"" + kKey2 + "\",\"allowed_ips\":[\"10.9.0.0/24\"]}")
                .status,
            201);
  ASSERT_EQ(node.call("PUT", "/api/v1/peers/" + kKey1 + "/acl",
                      "{\"rules\":[{\"cidr\":\"10.9.0.0/24\",\"allow\":false}]}")
                .status,
            200);
  // Both baselines are taken while commits still succeed; everything after the flag is set has to
  // match them.
  const std::string before = visible_state(node);
  const size_t committed = fake->changes.size();
  fake->fail = true;

  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"POST", "/api/v1/join", join_body(kKey3, "b")},
      {"POST", "/api/v1/join", join_body(kKey3, "a")},  // would replace kKey1 by name
      {"POST", "/api/v1/join", join_body(kKey1, "renamed")},
      {"POST", "/api/v1/peers", "{\"public_key\":\"" + kKey4 + "\",\"allowed_ips\":[]}"},
      {"POST", "/api/v1/peers", "{\"public_key\":\"" + kKey4 + "\",\"allowed_ips\":[\"10.9.0.0/24\"]}"},
      {"POST", "/api/v1/rekey",
       "{\"old_public_key\":\"" + kKey1 + "\",\"new_public_key\":\"" + kKey5 + "\"}"},
      {"POST", "/api/v1/rekey",
       "{\"old_public_key\":\"" + kKey1 + "\",\"new_public_key\":\"" + kKey2 + "\"}"},
      {"POST", "/api/v1/peers/" + kKey1 + "/endpoint", "{\"endpoint\":\"198.51.100.9:4000\"}"},
      {"PUT", "/api/v1/peers/" + kKey1 + "/acl", "{\"rules\":[]}"},
      {"DELETE", "/api/v1/peers/" + kKey1 + "/acl", ""},
      {"DELETE", "/api/v1/peers/" + kKey1, ""},
      {"POST", "/api/v1/shutdown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = node.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"state not saved\"}");
    // The comparison is with the one baseline from before the loop, so a trace left by one case
    // would fail that case and the ones after it.
    EXPECT_EQ(visible_state(node), before);
  }
  // The refused shutdown request must not have set off the shutdown before its change was saved.
  EXPECT_EQ(node.shutdowns.load(), 0);
  EXPECT_EQ(fake->changes.size(), committed);

  // Expiry leaves the peers it cannot remove from the store for the next scan.
  auto writer = std::make_shared<StateWriter>(fake);
  // With a clock set to the year 2100 and a limit of 1, both peers are long overdue, whenever the
  // test runs.
  const uint64_t far_future = 4102444800;
  PeerExpiry expiry(node.table, node.acl, 1, nullptr, writer);
  // The store still refuses here, so the scan has to report no removed peer and keep both in the
  // table; otherwise memory and store would part.
  EXPECT_TRUE(expiry.run_once(far_future).empty());
  EXPECT_EQ(node.table->count(), 2u);
  fake->fail = false;
  EXPECT_EQ(expiry.run_once(far_future).size(), 2u);
  EXPECT_EQ(node.table->count(), 0u);
  // One scan commits its removals as a single change. Two peers with two steps each make 4,
  // although only kKey1 was given rules above.
  ASSERT_EQ(fake->changes.size(), committed + 1);
  EXPECT_EQ(fake->changes.back().steps.size(), 4u);  // each peer and its rules
}

TEST(StateSync, CommittedChangesComeBackAtStart) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  auto opened = store::open_sqlite_store(path);
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  NodeOptions o;
  o.mesh = true;
  o.address_v6 = "fd00::1/64";
  o.vpn_network_v6 = "fd00::/64";
  o.state_store = std::move(*opened);
  TestNode node(o);
  // Joining under a device token gives the stored peer an owner, which the comparison after the
  // restore then covers.
  const std::string dev_a = device_token("dev-a");
  // Sends as admin unless a token is given. Both success codes pass, because a join answers 200
  // and a manually added peer 201.
  auto ok = [&](const std::string& method, const std::string& path, const std::string& body,
                const std::string& token = kAdmin) {
    Reply r = node.call(method, path, body, token);
    EXPECT_TRUE(r.status == 200 || r.status == 201) << method << " " << path << ": " << r.body;
  };
  ok("POST", "/api/v1/join", join_body(kKey1, "laptop"), dev_a);
  ok("POST", "/api/v1/join", join_body(kKey2, "phone"));
  ok("POST", "/api/v1/join", join_body(kKey3, "gone"));
  ok("POST", "/api/v1/join", join_body(kKey2, "phone-2"));  // re-registration
  ok("POST", "/api/v1/peers",
     "{\"public_key\":\"" + kKey4 +
         "\",\"allowed_ips\":[\"192.168.7.0/24\"],\"endpoint\":\"203.0.113.5:51820\","
         "\"persistent_keepalive\":15}");
  ok("PUT", "/api/v1/peers/" + kKey1 + "/acl",
     "{\"rules\":[{\"cidr\":\"10.8.0.3/32\",\"allow\":false},{\"cidr\":\"fd00::/64\","
     "\"allow\":true}]}");
  ok("POST", "/api/v1/peers/" + kKey1 + "/endpoint", "{\"endpoint\":\"[2001:db8::7]:4500\"}",
     dev_a);
  ok("DELETE", "/api/v1/peers/" + kKey3, "");
  // Re-keys a peer that has already registered twice, so the file must follow one peer through a
  // join, a re-join and a change of key.
  ok("POST", "/api/v1/rekey",
     "{\"old_public_key\":\"" + kKey2 + "\",\"new_public_key\":\"" + kKey5 + "\"}");

  // A second store on the same path, opened while the node still holds the first, sees what was
  // committed to the file and nothing from the node's memory.
  auto again = store::open_sqlite_store(path);
  ASSERT_TRUE(again.ok()) << again.error_text();
  peer::PeerTable table;
  wireguard::AclStore acl;
  crypto::SecretKey node_key;
  node_key.bytes().fill(7);
  auto restored = restore_state(**again, table, acl, node_key);
  ASSERT_TRUE(restored.ok()) << restored.error_text();
  // Left are kKey1, kKey4 and kKey5, which took the place of kKey2; kKey3 was deleted.
  EXPECT_EQ(restored->peers, 3u);
  EXPECT_EQ(stored_view(table, acl), stored_view(*node.table, *node.acl));
  // The pool continues after the stored addresses and reuses the removed one.
  EXPECT_EQ(peer::allocate_address("10.8.0.0/24", table),
            peer::allocate_address("10.8.0.0/24", *node.table));
  // Address .4 became free when kKey3 was deleted, while the re-keyed peer goes on holding the
  // address of kKey2.
  EXPECT_EQ(peer::v4_text(*peer::allocate_address("10.8.0.0/24", table)), "10.8.0.4");
}

TEST(StateSync, ConfiguredPeersWinAtStart) {
  FakeStore fake;
  auto stored = [](const std::string& key, const std::string& route) {
    // The values fill the members in declaration order, so a member added in the middle of
    // StoredPeer shifts the ones after it.
    return store::StoredPeer{key, {route}, {}, std::nullopt, 25, 1, "n", "", "dev-x", 0};
  };
  fake.state.peers = {
      stored(kKey1, "10.8.0.2/32"),     // same key as a configured peer
      stored(kKey2, "10.8.0.7/32"),     // same route as a configured peer
      stored(kKey3, "10.8.0.3/32"),     // restored
      stored("not a key", "10.8.0.4/32"),  // unreadable
  };
  // The two lists cross the peer cases: kKey1 loses its stored peer record but has readable rules,
  // while kKey3 is restored but has a rule whose address cannot be parsed.
  fake.state.rules = {{kKey1, {{"10.0.0.0/8", false}}}, {kKey3, {{"bogus", true}}}};
  peer::PeerTable table;
  wireguard::AclStore acl;
  crypto::SecretKey node_key;
  node_key.bytes().fill(7);
  auto key1 = decode_peer_key(kKey1);
  auto key5 = decode_peer_key(kKey5);
  table.add_peer(node_key, *key1, {peer::make_v4_route(*peer::parse_v4_cidr("10.8.0.9/32"))}, {},
                 std::nullopt, 0);
  table.add_peer(node_key, *key5, {peer::make_v4_route(*peer::parse_v4_cidr("10.8.0.7/32"))}, {},
                 std::nullopt, 0);

  auto restored = restore_state(fake, table, acl, node_key);
  ASSERT_TRUE(restored.ok());
  // The one restored peer is kKey3 and the one restored list belongs to kKey1; two configured
  // peers plus kKey3 give the count of 3.
  EXPECT_EQ(restored->peers, 1u);
  EXPECT_EQ(restored->rule_lists, 1u);
  EXPECT_EQ(table.count(), 3u);
  EXPECT_EQ(peer::route_text(table.get(kKey1)->allowed_v4.front()), "10.8.0.9/32");
  EXPECT_EQ(table.lookup_v4(*peer::parse_v4_address("10.8.0.7"))->key, kKey5);
  ASSERT_NE(table.get(kKey3), nullptr);
  EXPECT_FALSE(acl.allows_v4(kKey1, *peer::parse_v4_address("10.1.2.3")));
  // What could not be used is also taken out of the store, in one change, so the next start does
  // not meet it again.
  ASSERT_EQ(fake.changes.size(), 1u);
  std::vector<std::string> dropped;
  for (const auto& step : fake.changes[0].steps) {
    if (auto* r = std::get_if<store::RemovePeer>(&step)) dropped.push_back(r->key);
    if (auto* r = std::get_if<store::SetRules>(&step)) dropped.push_back("rules " + r->rules.key);
  }
  // The order is part of the check: peers as they were stored, then rules. For a rules step just
  // the key is compared, not the list it carries.
  EXPECT_EQ(dropped, (std::vector<std::string>{kKey1, kKey2, "not a key", "rules " + kKey3}));
}

}  // namespace
}  // namespace vpn::control
