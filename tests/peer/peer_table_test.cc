// PeerTable: eviction by identical routes, lookups through host and route indexes, endpoint
// mapping, and the address pool.
#include "peer/peer_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "test_keys.h"

namespace vpn::peer {
namespace {

using testing::key_text;
using testing::private_key;
using testing::public_key;

// The id is the seed of the peer's key pair, so giving the same id twice means the same peer. Use
// ids 1 to 19: owner_id searches only those and reports any other entry as 255.
struct PeerSpec {
  uint8_t id;
  std::vector<std::string_view> routes;  // IPv4 or IPv6 CIDR texts
  // Left empty, the peer is added without an endpoint.
  std::string_view endpoint = "";
};

// Sorts the mixed route texts by family, trying IPv4 first, so a text that fails there must parse
// as IPv6. A failed ASSERT_TRUE leaves only this function: the peer is not added and the calling
// test goes on.
void add(PeerTable& t, const PeerSpec& p) {
  std::vector<V4Route> v4;
  std::vector<V6Route> v6;
  for (auto r : p.routes) {
    if (auto c4 = parse_v4_cidr(r)) {
      v4.push_back(make_v4_route(*c4));
    } else {
      auto c6 = parse_v6_cidr(r);
      ASSERT_TRUE(c6) << r;
      // The address goes in as written, host bits included. The tie scenario needs this:
      // fd00::1/64 and fd00::2/64 name one network but are not identical routes, so neither peer
      // evicts the other.
      v6.push_back(V6Route{c6->address, c6->prefix});
    }
  }
  std::optional<Endpoint> ep;
  // A text that does not parse leaves ep empty and raises no failure here; it would show only in a
  // later endpoint check.
  if (!p.endpoint.empty()) ep = parse_socket_literal(p.endpoint);
  t.add_peer(private_key(100), public_key(p.id), v4, v6, ep, 0);
}

// Which peer id owns an entry (0 = none).
uint8_t owner_id(const PeerTable::EntryPtr& e) {
  if (!e) return 0;
  // Derives each candidate's key again and compares the base64 texts. An entry under an unexpected
  // key gives 255, so it cannot pass for "no entry", which is 0.
  for (uint8_t i = 1; i < 20; ++i) {
    if (e->key == key_text(i)) return i;
  }
  return 255;
}

// The family follows from which parser accepts the text. The IPv6 result is dereferenced
// unchecked, so addr must be a valid address of one of the two families.
uint8_t lookup(const PeerTable& t, std::string_view addr) {
  if (auto a4 = parse_v4_address(addr)) return owner_id(t.lookup_v4(*a4));
  return owner_id(t.lookup_v6(*parse_v6_address(addr)));
}

// Each case fills its own table in the listed order, which matters because adding a peer can evict
// an earlier one. The survivors are checked first, then address lookups, then the endpoint index.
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
      {"overlapping routes evict nobody; the narrower one answers inside it",
       {{1, {"10.8.0.0/16"}}, {2, {"10.8.0.0/24"}}},
       {1, 2},
       {{"10.8.0.7", {2}}, {"10.8.1.7", {1}}}},
      {"the narrower route answers whichever came first",
       {{2, {"10.8.0.0/24"}}, {1, {"10.8.0.0/16"}}, {3, {"10.8.0.0/25"}}},
       {1, 2, 3},
       {{"10.8.0.7", {3}}, {"10.8.0.200", {2}}, {"10.8.1.7", {1}}}},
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
       {{"fd00:0:0:f::1", {1}},
        {"fd00:0:0:10::1", {0}},
        {"fd00::9", {2}},
        {"fd00::8", {1}},
        {"fd01::9", {0}}}},
      {"v6 device hosts inside a covering network each reach their own device",
       {{1, {"fd00:66::/64"}}, {2, {"fd00:66::a08:2/128"}}, {3, {"fd00:66::a08:3/128"}}},
       {1, 2, 3},
       {{"fd00:66::a08:2", {2}},
        {"fd00:66::a08:3", {3}},
        {"fd00:66::a08:4", {1}},
        {"fd00:67::a08:2", {0}}}},
      {"v6 longest prefix in either order",
       {{1, {"fd00:0:0:1::/64"}}, {2, {"fd00::/48"}}, {3, {"fd00:0:0:1:8000::/65"}}},
       {1, 2, 3},
       {{"fd00:0:0:1::5", {1}}, {"fd00:0:0:1:8000::5", {3}}, {"fd00:0:0:2::5", {2}}}},
      {"v6 tie: one network under other host bits, the first registered answers",
       {{1, {"fd00::1/64"}}, {2, {"fd00::2/64"}}},
       {1, 2},
       {{"fd00::9", {1}}, {"fd00::2", {1}}}},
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
      // The key the table files an entry under has to be the key the entry itself carries.
      EXPECT_EQ(k, e->key);
      present.insert(owner_id(e));
    });
    EXPECT_EQ(present, c.present);
    // A set would hide a peer visited twice, so the table's own count must agree as well.
    EXPECT_EQ(t.count(), c.present.size());
    for (const auto& l : c.lookups) {
      SCOPED_TRACE(l.addr);
      // The cast to int makes the message show a number; a uint8_t would be streamed as a
      // character.
      EXPECT_TRUE(l.want.count(lookup(t, l.addr))) << "got " << int(lookup(t, l.addr));
    }
    for (const auto& [ep, want] : c.endpoints) {
      SCOPED_TRACE(ep);
      // The text is dereferenced unchecked, so even an endpoint expected to be unmapped must be a
      // valid literal. The IPv4-mapped IPv6 form in the last case is valid, but is a different key
      // from the plain IPv4 form.
      EXPECT_EQ(owner_id(t.lookup_endpoint(*parse_socket_literal(ep))), want);
    }
  }
}

// One table is carried through all steps, so each expectation rests on the changes made before it.
TEST(PeerTable, RemoveAndEndpointUpdates) {
  PeerTable t;
  // Peer 1 gets both a /32 and a /16, so that its removal further down is checked for a host route
  // and for a network route.
  add(t, {1, {"10.8.0.2/32", "10.10.0.0/16"}, "192.0.2.1:1"});
  add(t, {2, {"10.8.0.3/32"}, "192.0.2.2:2"});

  t.remove_peer(key_text(9));  // unknown: nothing happens
  EXPECT_EQ(t.count(), 2u);

  // Peer 1 roams onto the address peer 2 uses: the index follows, peer 2's own field stays.
  auto b_addr = *parse_socket_literal("192.0.2.2:2");
  t.update_endpoint(key_text(1), b_addr);
  EXPECT_EQ(owner_id(t.lookup_endpoint(b_addr)), 1);
  // Moving a peer must also drop its previous mapping, or the old address would still lead to it.
  EXPECT_EQ(owner_id(t.lookup_endpoint(*parse_socket_literal("192.0.2.1:1"))), 0);
  // The lambda returns the endpoint by value, so the comparison below works on a copy taken inside
  // with().
  auto b_field = t.get(key_text(2))->session.with([](SessionState& s) { return s.endpoint; });
  EXPECT_EQ(b_field, b_addr);

  t.update_endpoint(key_text(9), b_addr);  // unknown key: nothing happens
  // Had the unknown key been written to the index, the address would no longer lead to peer 1.
  EXPECT_EQ(owner_id(t.lookup_endpoint(b_addr)), 1);

  // Taken before the removal, so that this pointer still refers to the entry once the table has
  // let go of it.
  auto held = t.get(key_text(1));
  t.remove_peer(key_text(1));
  EXPECT_EQ(t.get(key_text(1)), nullptr);
  EXPECT_EQ(lookup(t, "10.8.0.2"), 0);
  EXPECT_EQ(lookup(t, "10.10.3.4"), 0);
  // The mapping goes with peer 1 and does not fall back to peer 2, although peer 2's own endpoint
  // field still names this address.
  EXPECT_EQ(owner_id(t.lookup_endpoint(b_addr)), 0);
  EXPECT_EQ(held->key, key_text(1)) << "a holder keeps a valid entry after removal";
  EXPECT_EQ(lookup(t, "10.8.0.3"), 2);
}

// Joined devices hold /128 host routes inside the node's network; a further peer may hold the
// network itself. Removals and a re-key leave every other address with its owner.
TEST(PeerTable, V6DevicesRemovalAndRekey) {
  PeerTable t;
  add(t, {1, {"10.8.0.2/32", "fd00:66::a08:2/128"}});
  add(t, {2, {"10.8.0.3/32", "fd00:66::a08:3/128"}});
  add(t, {3, {"fd00:66::/64"}});
  struct Want {
    std::string_view addr;
    uint8_t owner;
  };
  // Traces both the step and the address, since the same address is looked up in several steps
  // with different owners.
  auto check = [&](std::string_view step, std::initializer_list<Want> wants) {
    SCOPED_TRACE(step);
    for (const Want& w : wants) {
      SCOPED_TRACE(w.addr);
      EXPECT_EQ(lookup(t, w.addr), w.owner);
    }
  };
  // No device holds a08:4, so the /64 of peer 3 answers for it, while the two /128 routes win for
  // their own addresses.
  check("three peers", {{"fd00:66::a08:2", 1}, {"fd00:66::a08:3", 2}, {"fd00:66::a08:4", 3}});

  t.remove_peer(key_text(1));
  check("first device removed: its address falls to the network",
        {{"fd00:66::a08:2", 3}, {"fd00:66::a08:3", 2}});

  // The old entry is fetched before the removal because its route lists are needed afterwards to
  // build the new one. Once the key is removed, the table can no longer supply them.
  auto old_entry = t.get(key_text(2));
  t.remove_peer(key_text(2));
  t.insert_entry(make_peer_entry(private_key(100), public_key(4), old_entry->allowed_v4,
                                 old_entry->allowed_v6, std::nullopt, 25));
  check("second device re-keyed", {{"fd00:66::a08:3", 4}, {"10.8.0.3", 4}, {"fd00:66::a08:5", 3}});

  // With the /64 gone, a08:5 has no route left, but a08:3 still has the /128 that moved to peer 4.
  t.remove_peer(key_text(3));
  check("network removed", {{"fd00:66::a08:3", 4}, {"fd00:66::a08:5", 0}});
}

// Whether an address belongs to a peer: its most specific route decides, not merely containment.
TEST(PeerTable, Owns) {
  PeerTable t;
  // This /24 contains the addresses of both later IPv4 routes, so peer 1 contains them without
  // owning them.
  add(t, {1, {"10.8.0.0/24", "fd00:66::/64"}});
  add(t, {2, {"10.8.0.5/32", "fd00:66::a08:5/128"}});
  add(t, {3, {"10.8.0.128/25"}});
  struct Case {
    std::string_view addr;
    uint8_t peer;
    bool want;
  };
  const Case cases[] = {
      {"10.8.0.7", 1, true},       {"10.8.0.5", 1, false},       {"10.8.0.5", 2, true},
      {"10.8.0.200", 1, false},    {"10.8.0.200", 3, true},      {"10.9.0.1", 1, false},
      {"fd00:66::a08:7", 1, true}, {"fd00:66::a08:5", 1, false}, {"fd00:66::a08:5", 2, true},
      {"fd00:67::1", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " peer " + std::to_string(c.peer));
    // An address that is not IPv4 is taken as IPv6 without a check, so every row needs a valid
    // address.
    bool got = parse_v4_address(c.addr) ? t.owns_v4(key_text(c.peer), *parse_v4_address(c.addr))
                                        : t.owns_v6(key_text(c.peer), *parse_v6_address(c.addr));
    EXPECT_EQ(got, c.want);
  }
}

TEST(PeerTable, CollectV4RoutesAndInsertEntry) {
  PeerTable t;
  // The IPv6 route is there to be left out: three routes go in and two are collected.
  add(t, {1, {"10.8.0.2/32", "10.9.0.0/24", "fd00::2/128"}});
  auto routes = t.collect_v4_routes();
  // Fatal on purpose, as the next lines index into the vector.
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
  // The 25 comes from the call to make_peer_entry, so this shows that insert_entry stores the
  // entry as it was built.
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
  // All strings are stored before any view is taken. Growing the vector moves its strings, and a
  // view into a short string kept inside its own object would then dangle.
  for (int i = 2; i <= 254; ++i) storage.push_back("10.8.0." + std::to_string(i) + "/32");
  for (const auto& s : storage) all_taken.push_back(s);
  // The list ends with .254, so leaving out its last element frees exactly that address.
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
      // Two bytes of the id keep the keys distinct beyond 255 peers as well. A repeated key would
      // replace the earlier peer and so free its address.
      pub[0] = static_cast<uint8_t>(id >> 8);
      pub[1] = static_cast<uint8_t>(id);
      t.add_peer(private_key(100), pub, {make_v4_route(*cidr)}, {}, std::nullopt, 0);
      ++id;
    }
    auto got = allocate_address(c.network, t);
    // An empty result is compared as empty text, so one column covers both outcomes.
    EXPECT_EQ(got ? v4_text(*got) : "", c.want);
  }
}

// The pool follows the table as peers come and go: only the /32 routes of the entries now in the
// table count, whichever operation put them there or took them away.
TEST(AllocateAddress, FollowsTableChanges) {
  // kAdd and kReplace run the same call; adding under a key already present is what makes it a
  // replacement.
  enum class Op { kAdd, kRemove, kRekey, kReplace };
  struct Step {
    Op op;
    uint8_t id;
    std::vector<std::string_view> routes = {};  // kAdd, kReplace: the peer's routes
    uint8_t new_id = 0;                         // kRekey: the key the entry moves to
  };
  struct Case {
    std::string_view name;
    std::string_view network;
    std::vector<Step> steps;
    std::string_view want;  // empty: exhausted
  };
  // In the eviction case peer 1 holds .2 and .3 until peer 2 claims .2. Peer 1 then leaves with
  // both, .2 is held again by peer 2, and .3 is the lowest free address. In the replacement case
  // key 1 moves from .2 to .3, so .2 is offered again.
  const Case cases[] = {
      {"removal frees its address",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32"}}, {Op::kAdd, 2, {"10.8.0.3/32"}}, {Op::kRemove, 1}},
       "10.8.0.2"},
      {"removing an unknown key changes nothing",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32"}}, {Op::kRemove, 9}},
       "10.8.0.3"},
      {"a freed address in the middle is offered before the end",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32"}},
        {Op::kAdd, 2, {"10.8.0.3/32"}},
        {Op::kAdd, 3, {"10.8.0.4/32"}},
        {Op::kRemove, 2}},
       "10.8.0.3"},
      {"routes wider than /32 hold nothing, also inside the network",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/31", "10.8.0.0/24", "0.0.0.0/0"}}},
       "10.8.0.2"},
      {"a peer's second /32 is held too",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32", "10.8.0.3/32", "192.168.1.0/24"}}},
       "10.8.0.4"},
      {"the network address and .1 held change nothing",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.0/32"}}, {Op::kAdd, 2, {"10.8.0.1/32"}}},
       "10.8.0.2"},
      {"addresses outside the network change nothing",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.1.2/32"}}, {Op::kAdd, 2, {"10.8.255.255/32"}}},
       "10.8.0.2"},
      {"re-key keeps the address held",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32"}}, {Op::kRekey, 1, {}, 5}},
       "10.8.0.3"},
      {"re-key then removal of the new key frees it",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32"}}, {Op::kRekey, 1, {}, 5}, {Op::kRemove, 5}},
       "10.8.0.2"},
      {"replacing a key's entry counts the new routes only",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32"}}, {Op::kReplace, 1, {"10.8.0.3/32"}}},
       "10.8.0.2"},
      {"an identical route evicts its holder: held once",
       "10.8.0.1/24",
       {{Op::kAdd, 1, {"10.8.0.2/32", "10.8.0.3/32"}}, {Op::kAdd, 2, {"10.8.0.2/32"}}},
       "10.8.0.3"},
      {"the last host address before the broadcast",
       "10.8.0.1/30",
       {{Op::kAdd, 1, {"10.8.0.3/32"}}},
       "10.8.0.2"},
      {"/30 with .2 and the broadcast held is exhausted",
       "10.8.0.1/30",
       {{Op::kAdd, 1, {"10.8.0.2/32"}}, {Op::kAdd, 2, {"10.8.0.3/32"}}},
       ""},
      {"the top of the address space",
       "255.255.255.0/24",
       {{Op::kAdd, 1, {"255.255.255.2/32"}}, {Op::kAdd, 2, {"255.255.255.254/32"}}},
       "255.255.255.3"},
      {"the bottom of the address space",
       "0.0.0.0/30",
       {{Op::kAdd, 1, {"0.0.0.0/32"}}, {Op::kAdd, 2, {"0.0.0.1/32"}}},
       "0.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable t;
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Op::kAdd:
        case Op::kReplace:
          add(t, PeerSpec{step.id, step.routes});
          break;
        case Op::kRemove:
          t.remove_peer(key_text(step.id));
          break;
        case Op::kRekey: {
          // This pointer keeps the entry alive through the removal, so its key and routes can
          // still be read for the new entry. A step that names an absent peer ends the test at the
          // assertion.
          auto old = t.get(key_text(step.id));
          ASSERT_TRUE(old);
          t.remove_peer(old->key);
          t.insert_entry(make_peer_entry(private_key(100), public_key(step.new_id), old->allowed_v4,
                                         old->allowed_v6, std::nullopt, 0));
          break;
        }
      }
    }
    // Asked once, after the last step, so the answer reflects the final table and not the states
    // in between.
    auto got = allocate_address(c.network, t);
    EXPECT_EQ(got ? v4_text(*got) : "", c.want);
  }
}

// HostPool against a plain model (a multiset and a linear search) over random add/drop sequences
// in a small address range, where runs form, merge and split often.
TEST(HostPool, MatchesLinearModel) {
  // The fixed seed gives the same sequence on every run, so the round and op in a failure message
  // can be reached again.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    HostPool pool;
    std::map<uint32_t, int> model;
    // Even rounds use 100 to 140. Odd rounds end exactly at UINT32_MAX, since base plus the
    // largest offset, 40, does not wrap.
    const uint32_t base = round % 2 == 0 ? 100 : UINT32_MAX - 40;  // also at the very top
    for (int op = 0; op < 2000; ++op) {
      const uint32_t addr = base + rng() % 41;
      // About two draws in three add, so counts climb above one and an address may need several
      // drops before it is free. A drop happens only where the model's count is above zero, so no
      // count goes negative in this test.
      if (rng() % 3 != 0 || model[addr] == 0) {
        pool.add(addr);
        ++model[addr];
      } else {
        pool.drop(addr);
        --model[addr];
      }
      const uint32_t from = base + rng() % 41;
      const uint32_t span = rng() % 45;
      // Compares before adding, because from + span could wrap. With from at UINT32_MAX - 3 and a
      // span of 10, only 3 remain, so the bound becomes UINT32_MAX.
      const uint32_t below = UINT32_MAX - from < span ? UINT32_MAX : from + span;
      std::optional<uint32_t> want;
      // The bound is exclusive and the lowest address with a zero count wins. A span of 0, or a
      // range held throughout, leaves want empty, and first_free must then return nothing too.
      for (uint64_t a = from; a < below; ++a) {
        if (model[static_cast<uint32_t>(a)] == 0) {
          want = static_cast<uint32_t>(a);
          break;
        }
      }
      ASSERT_EQ(pool.first_free(from, below), want) << "round " << round << " op " << op;
      ASSERT_EQ(pool.held(addr), model[addr] > 0);
    }
  }
}

// The two steps of a replacement may come in either order: a count dips below zero for a moment
// and settles once both steps are in.
TEST(HostPool, DropBeforeAddSettles) {
  HostPool pool;
  // The count is now -1, which has to read as free: 7 is not held and is still the first offer.
  pool.drop(7);
  EXPECT_FALSE(pool.held(7));
  EXPECT_EQ(pool.first_free(7, 9), 7u);
  // This brings the count back to 0, so the address is still not held; only the next add lifts it
  // to 1.
  pool.add(7);
  EXPECT_FALSE(pool.held(7));
  pool.add(7);
  EXPECT_TRUE(pool.held(7));
  // The range 7 to 9 excludes 9, so with 7 held the one address left is 8.
  EXPECT_EQ(pool.first_free(7, 9), 8u);
  // The passage through -1 and 0 must leave no stray run behind, just the one that consists of 7.
  EXPECT_EQ(pool.run_count(), 1u);
}

}  // namespace
}  // namespace vpn::peer
