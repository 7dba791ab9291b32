// PeerTable: eviction by identical routes, lookups through host and route indexes, endpoint
// mapping, and the address pool.
#include "peer/peer_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "test_keys.h"

namespace vpn::peer {
namespace {

using testing::key_text;
using testing::private_key;
using testing::public_key;

struct PeerSpec {
  uint8_t id;
  std::vector<std::string_view> routes;  // IPv4 or IPv6 CIDR texts
  std::string_view endpoint = "";
};

void add(PeerTable& t, const PeerSpec& p) {
  std::vector<V4Route> v4;
  std::vector<V6Route> v6;
  for (auto r : p.routes) {
    if (auto c4 = parse_v4_cidr(r)) {
      v4.push_back(make_v4_route(*c4));
    } else {
      auto c6 = parse_v6_cidr(r);
      ASSERT_TRUE(c6) << r;
      v6.push_back(V6Route{c6->address, c6->prefix});
    }
  }
  std::optional<Endpoint> ep;
  if (!p.endpoint.empty()) ep = parse_socket_literal(p.endpoint);
  t.add_peer(private_key(100), public_key(p.id), v4, v6, ep, 0);
}

// Which peer id owns an entry (0 = none).
uint8_t owner_id(const PeerTable::EntryPtr& e) {
  if (!e) return 0;
  for (uint8_t i = 1; i < 20; ++i) {
    if (e->key == key_text(i)) return i;
  }
  return 255;
}

uint8_t lookup(const PeerTable& t, std::string_view addr) {
  if (auto a4 = parse_v4_address(addr)) return owner_id(t.lookup_v4(*a4));
  return owner_id(t.lookup_v6(*parse_v6_address(addr)));
}

TEST(PeerTable, Scenarios) {
  struct Lookup {
    std::string_view addr;
    std::set<uint8_t> want;  // any of these ids; {0} = none
  };
  struct Case {
    std::string_view name;
    std::vector<PeerSpec> peers;  // added in order
    std::set<uint8_t> present;
    std::vector<Lookup> lookups;
    std::vector<std::pair<std::string_view, uint8_t>> endpoints;  // endpoint -> id (0 = none)
  };
  const Case cases[] = {
      {"identical /32 evicts the holder with all its routes and its endpoint",
       {{1, {"10.8.0.2/32", "10.9.0.0/24"}, "192.0.2.1:1000"}, {2, {"10.8.0.2/32"}}},
       {2},
       {{"10.8.0.2", {2}}, {"10.9.0.5", {0}}},
       {{"192.0.2.1:1000", 0}}},
      {"identical v6 route evicts",
       {{1, {"fd00::2/128", "10.8.0.2/32"}}, {2, {"fd00::2/128"}}},
       {2},
       {{"fd00::2", {2}}, {"10.8.0.2", {0}}}},
      {"overlapping routes evict nobody; either may answer",
       {{1, {"10.8.0.0/16"}}, {2, {"10.8.0.0/24"}}},
       {1, 2},
       {{"10.8.0.7", {1, 2}}, {"10.8.1.7", {1}}}},
      {"host route beats a containing network",
       {{2, {"10.8.0.0/24"}}, {1, {"10.8.0.5/32"}}},
       {1, 2},
       {{"10.8.0.5", {1}}, {"10.8.0.6", {2}}}},
      {"a /32 matches only its own address",
       {{1, {"10.8.0.5/32"}}},
       {1},
       {{"10.8.0.5", {1}}, {"10.8.0.4", {0}}, {"10.8.0.6", {0}}}},
      {"/0 catches everything not found otherwise",
       {{1, {"0.0.0.0/0"}}, {2, {"10.8.0.2/32"}}},
       {1, 2},
       {{"10.8.0.2", {2}}, {"203.0.113.9", {1}}, {"0.0.0.0", {1}}}},
      {"allowed network is masked on parse",
       {{1, {"10.9.0.77/24"}}},
       {1},
       {{"10.9.0.1", {1}}, {"10.9.1.1", {0}}}},
      {"v6 prefix match uses the leading bits, /128 only via hosts",
       {{1, {"fd00:0:0:1::/60"}}, {2, {"fd00::9/128"}}},
       {1, 2},
       {{"fd00:0:0:f::1", {1}}, {"fd00:0:0:10::1", {0}}, {"fd00::9", {2}}, {"fd00::8", {1}},
        {"fd01::9", {0}}}},
      {"same key again replaces the entry",
       {{1, {"10.8.0.2/32"}, "192.0.2.1:1"}, {1, {"10.8.0.2/32"}, "192.0.2.1:2"}},
       {1},
       {{"10.8.0.2", {1}}},
       {{"192.0.2.1:2", 1}}},
      {"a later endpoint mapping wins the address",
       {{1, {"10.8.0.2/32"}, "192.0.2.1:1"}, {2, {"10.8.0.3/32"}, "192.0.2.1:1"}},
       {1, 2},
       {},
       {{"192.0.2.1:1", 2}}},
      {"endpoint keys compare the port",
       {{1, {"10.8.0.2/32"}, "192.0.2.1:1"}},
       {1},
       {},
       {{"192.0.2.1:1", 1}, {"192.0.2.1:2", 0}, {"[::ffff:192.0.2.1]:1", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable t;
    for (const auto& p : c.peers) add(t, p);
    std::set<uint8_t> present;
    t.peers([&](const std::string& k, const PeerTable::EntryPtr& e) {
      EXPECT_EQ(k, e->key);
      present.insert(owner_id(e));
    });
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(t.count(), c.present.size());
    for (const auto& l : c.lookups) {
      SCOPED_TRACE(l.addr);
      EXPECT_TRUE(l.want.count(lookup(t, l.addr))) << "got " << int(lookup(t, l.addr));
    }
    for (const auto& [ep, want] : c.endpoints) {
      SCOPED_TRACE(ep);
      EXPECT_EQ(owner_id(t.lookup_endpoint(*parse_socket_literal(ep))), want);
    }
  }
}

TEST(PeerTable, RemoveAndEndpointUpdates) {
  PeerTable t;
  add(t, {1, {"10.8.0.2/32", "10.10.0.0/16"}, "192.0.2.1:1"});
  add(t, {2, {"10.8.0.3/32"}, "192.0.2.2:2"});

  t.remove_peer(key_text(9));  // unknown: nothing happens
  EXPECT_EQ(t.count(), 2u);

  // Peer 1 roams onto the address peer 2 uses: the index follows, peer 2's own field stays.
  auto b_addr = *parse_socket_literal("192.0.2.2:2");
  t.update_endpoint(key_text(1), b_addr);
  EXPECT_EQ(owner_id(t.lookup_endpoint(b_addr)), 1);
  EXPECT_EQ(owner_id(t.lookup_endpoint(*parse_socket_literal("192.0.2.1:1"))), 0);
  auto b_field = t.get(key_text(2))->session.with([](SessionState& s) { return s.endpoint; });
  EXPECT_EQ(b_field, b_addr);

  t.update_endpoint(key_text(9), b_addr);  // unknown key: nothing happens
  EXPECT_EQ(owner_id(t.lookup_endpoint(b_addr)), 1);

  auto held = t.get(key_text(1));
  t.remove_peer(key_text(1));
  EXPECT_EQ(t.get(key_text(1)), nullptr);
  EXPECT_EQ(lookup(t, "10.8.0.2"), 0);
  EXPECT_EQ(lookup(t, "10.10.3.4"), 0);
  EXPECT_EQ(owner_id(t.lookup_endpoint(b_addr)), 0);
  EXPECT_EQ(held->key, key_text(1)) << "a holder keeps a valid entry after removal";
  EXPECT_EQ(lookup(t, "10.8.0.3"), 2);
}

TEST(PeerTable, CollectV4RoutesAndInsertEntry) {
  PeerTable t;
  add(t, {1, {"10.8.0.2/32", "10.9.0.0/24", "fd00::2/128"}});
  auto routes = t.collect_v4_routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(route_text(routes[0]), "10.8.0.2/32");
  EXPECT_EQ(route_text(routes[1]), "10.9.0.0/24");

  // Re-key: a new entry with the same routes replaces the old one without evicting it first.
  auto old_entry = t.get(key_text(1));
  t.remove_peer(key_text(1));
  auto fresh = make_peer_entry(private_key(100), public_key(2), old_entry->allowed_v4,
                               old_entry->allowed_v6, std::nullopt, 25);
  t.insert_entry(fresh);
  EXPECT_EQ(lookup(t, "10.8.0.2"), 2);
  EXPECT_EQ(lookup(t, "fd00::2"), 2);
  EXPECT_EQ(t.get(key_text(2))->persistent_keepalive, 25);
}

TEST(AllocateAddress, Table) {
  struct Case {
    std::string_view name;
    std::string_view network;
    std::vector<std::string_view> taken;  // routes of one peer each
    std::string_view want;                // empty: exhausted
  };
  std::vector<std::string_view> all_taken;
  std::vector<std::string> storage;
  for (int i = 2; i <= 254; ++i) storage.push_back("10.8.0." + std::to_string(i) + "/32");
  for (const auto& s : storage) all_taken.push_back(s);
  std::vector<std::string_view> all_but_last(all_taken.begin(), all_taken.end() - 1);
  const Case cases[] = {
      {"empty pool gives network + 2", "10.8.0.1/24", {}, "10.8.0.2"},
      {"skips used host routes", "10.8.0.1/24", {"10.8.0.2/32", "10.8.0.3/32"}, "10.8.0.4"},
      {"fills a gap", "10.8.0.1/24", {"10.8.0.2/32", "10.8.0.4/32"}, "10.8.0.3"},
      {"network routes mark nothing used", "10.8.0.1/24", {"10.8.0.0/25"}, "10.8.0.2"},
      {"all of .2-.254 taken", "10.8.0.1/24", all_taken, ""},
      {".254 is the last offer", "10.8.0.1/24", all_but_last, "10.8.0.254"},
      {"/31 is exhausted", "10.8.0.1/31", {}, ""},
      {"/32 is exhausted", "10.8.0.1/32", {}, ""},
      {"/30 offers .2 only", "10.8.0.1/30", {}, "10.8.0.2"},
      {"/30 with .2 used", "10.8.0.1/30", {"10.8.0.2/32"}, ""},
      {"unparsable network", "10.8.0.1", {}, ""},
      {"unmasked text", "10.8.0.77/24", {}, "10.8.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable t;
    uint16_t id = 1;
    for (auto r : c.taken) {
      auto cidr = parse_v4_cidr(r);
      Key32 pub{};  // distinct keys; the pool never looks at them
      pub[0] = static_cast<uint8_t>(id >> 8);
      pub[1] = static_cast<uint8_t>(id);
      t.add_peer(private_key(100), pub, {make_v4_route(*cidr)}, {}, std::nullopt, 0);
      ++id;
    }
    auto got = allocate_address(c.network, t);
    EXPECT_EQ(got ? v4_text(*got) : "", c.want);
  }
}

}  // namespace
}  // namespace vpn::peer
