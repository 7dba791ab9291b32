// POST /api/v1/join through the real server and handlers: every fixed answer, the exact answer
// bodies, re-registration, ownership, name collisions, the peer limit, the address pool, the
// derived IPv6 address and advertised routes.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

using namespace vpn::testing;

// The extra text is pasted in raw after the key, so it must bring its own leading comma:
// join_body("K", ",\"name\":\"x\"") gives {"public_key":"K","name":"x"}. Nothing is escaped here,
// which lets the tests send broken JSON, duplicate members and keys with stray spaces.
std::string join_body(const std::string& key, const std::string& extra = "") {
  return "{\"public_key\":\"" + key + "\"" + extra + "}";
}

// Device tokens for two devices, minted by PyJWT with the administrator token as the key.
struct Tokens {
  // The signing key has to equal the auth_token TestNode configures, or the joins made with these
  // tokens are refused. The exp value is 2100-01-01 UTC, so the tokens don't lapse during a run;
  // the ownership test expects the same number back as the peer's expires_at, and tid back as its
  // device_id.
  Tokens() {
    TokenMinter mint;
    dev_a = mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"dev-a\"}", kAdmin);
    dev_b = mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"dev-b\"}", kAdmin);
  }
  std::string dev_a, dev_b;
};

// The function-local static mints both tokens at the first call and keeps them until the process
// ends, so tests that need no token don't pay for minting and the returned reference stays valid.
const Tokens& tokens() {
  static Tokens t;
  return t;
}

std::string info(const TestNode& n, const std::string& key) {
  std::string out = "<none>";
  n.table->for_each_listed([&](const peer::PeerEntry& e) {
    if (e.key != key) return;
    OutBuffer w;
    write_peer_info(w, *n.table, e);
    out = w.view();
  });
  return out;
}

// One node serves all the cases, so a refused join that left a peer or an audit line behind would
// show up in the two checks after the loop.
TEST(Join, FixedAnswers) {
  // 31 bytes take 44 characters with two '=' signs, the same text length as a 32-byte key with
  // one, so the size has to be checked on the decoded bytes.
  const std::string k31 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string want;
  };
  const std::string invalid = "{\"error\":\"invalid json\"}";
  // Cases that fail in JSON share one answer, while a well-formed body with a bad key gets a
  // specific one. In "bad symbol", 33 is the code of '!' and offset 3 its zero-based place. In
  // "bad last symbol" the final 'R' (82) stands for 010001; with one byte left to finish, its low
  // four bits must be zero, as they are in 'Q' (010000).
  const Case cases[] = {
      {"empty body", "", 400, invalid},
      {"malformed", "{\"public_key\":", 400, invalid},
      {"not an object", "\"" + kKey1 + "\"", 400, invalid},
      {"missing key", "{\"name\":\"x\"}", 400, invalid},
      {"key of wrong type", "{\"public_key\":1}", 400, invalid},
      {"key null", "{\"public_key\":null}", 400, invalid},
      {"key twice", "{\"public_key\":\"" + kKey1 + "\",\"public_key\":\"" + kKey2 + "\"}", 400,
       invalid},
      {"nested key twice", join_body(kKey1, ",\"x\":{\"a\":1,\"a\":2}"), 400, invalid},
      {"trailing text", join_body(kKey1) + " x", 400, invalid},
      {"two values", join_body(kKey1) + join_body(kKey1), 400, invalid},
      {"routes not a list", join_body(kKey1, ",\"advertise_routes\":\"10.0.0.0/8\""), 400, invalid},
      {"route not a string", join_body(kKey1, ",\"advertise_routes\":[1]"), 400, invalid},
      {"name null", join_body(kKey1, ",\"name\":null"), 400, invalid},
      {"version number", join_body(kKey1, ",\"version\":2"), 400, invalid},
      {"device id number", join_body(kKey1, ",\"device_id\":7"), 400, invalid},
      {"empty array", "[]", 400, invalid},
      {"array of seven", "[\"" + kKey1 + "\",\"\",\"\",\"\",[],\"\",\"x\"]", 400, invalid},
      {"array, wrong type", "[\"" + kKey1 + "\",1]", 400, invalid},
      {"bad symbol", join_body("AQE!AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="), 400,
       "{\"error\":\"invalid base64: Invalid symbol 33, offset 3.\"}"},
      {"bad last symbol", join_body("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAR=="), 400,
       "{\"error\":\"invalid base64: Invalid last symbol 82, offset 41.\"}"},
      {"31 bytes", join_body(k31), 400, "{\"error\":\"key must be 32 bytes, got 31\"}"},
      {"16 bytes", join_body("AQEBAQEBAQEBAQEBAQEBAQ=="), 400,
       "{\"error\":\"key must be 32 bytes, got 16\"}"},
  };
  TestNode node;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = node.call("POST", "/api/v1/join", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  // Checked once after all cases: none of the refusals may add a peer or write an audit event.
  EXPECT_EQ(node.table->count(), 0u);
  EXPECT_EQ(node.audit(), "");
}

// The name travels as JSON escapes and decodes to lap"top, a backslash and the byte 0x01. The
// answer has to escape it again in the same way, while the audit line carries the decoded
// characters.
TEST(Join, AnswerBodyExact) {
  TestNode node;
  Reply r = node.call("POST", "/api/v1/join",
                      join_body(kKey1, ",\"name\":\"lap\\\"top\\\\\\u0001\",\"version\":\"1.2\""));
  ASSERT_EQ(r.status, 200) << r.body;
  // The entry is fetched because joined_at comes from the clock and can't be written as a literal
  // in the expected body.
  auto e = node.table->get(kKey1);
  ASSERT_TRUE(e);
  const std::string peer = "{\"public_key\":\"" + kKey1 +
                           "\",\"allowed_ips\":[\"10.8.0.2/32\"],\"endpoint\":null,\"tx_bytes\":0,"
                           "\"rx_bytes\":0,\"last_handshake\":0,\"joined_at\":" +
                           std::to_string(e->joined_at) +
                           ",\"name\":\"lap\\\"top\\\\\\u0001\",\"version\":\"1.2\"}";
  // The joining peer is itself in "peers". Without mesh, IPv6 and a device id, those members are
  // left out of the body altogether rather than sent as null.
  EXPECT_EQ(r.body, "{\"address\":\"10.8.0.2/32\",\"peers\":[" + peer +
                        "],\"server_public_key\":\"" + kNodePublic +
                        "\",\"vpn_network\":\"10.8.0.0/24\",\"exit_node\":false,"
                        "\"server_endpoint\":\"198.51.100.1:51820\"}");
  // The keepalive is not part of the answer, so it has to be read from the table entry.
  EXPECT_EQ(e->persistent_keepalive, 25);
  EXPECT_EQ(node.audit_events(),
            std::vector<std::string>{
                "peer_joined\t127.0.0.1\tname=lap\"top\\\x01 addr=10.8.0.2/32 key=AQEBAQEB"});
}

// Two peers join a node with all the optional answer members switched on. The first gets an
// endpoint by hand, as no tunnel traffic runs here to report one, and the second join's answer is
// compared in full.
TEST(Join, MeshIpv6AndDeviceId) {
  NodeOptions o;
  o.mesh = true;
  o.exit_node = true;
  o.address_v6 = "fd00::1/64";
  o.vpn_network_v6 = "fd00::/64";
  TestNode node(o);
  ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1, ",\"name\":\"a\"")).status, 200);
  node.table->update_endpoint(kKey1, peer::Endpoint::v4(0xC0000207, 40000));  // 192.0.2.7
  node.clear_audit();

  Reply r =
      node.call("POST", "/api/v1/join",
                join_body(kKey2, ",\"name\":\"b\",\"device_id\":\"\",\"fingerprint\":\"abc\""));
  ASSERT_EQ(r.status, 200) << r.body;
  // dev- and HMAC-SHA-256(32 x 0x07, "abc")[:16], from Python's hmac.
  const std::string dev = "dev-127da4ced6a839b8f6118bc244684d26";
  // The mesh list holds the other peer but not the one that is joining, unlike "peers", which
  // holds both.
  const std::string mesh1 = "{\"public_key\":\"" + kKey1 +
                            "\",\"endpoint\":\"192.0.2.7:40000\",\"allowed_ips\":[\"10.8.0.2/32\"],"
                            "\"name\":\"a\"}";
  // Cuts out the text between the brackets of "peers"; 9 is the length of "peers":[ with its
  // quotes. The search can't hit "mesh_peers", where no quote stands directly before the word
  // peers.
  std::string peers = r.body.substr(r.body.find("\"peers\":[") + 9);
  peers = peers.substr(0, peers.find("],\"server_public_key\""));
  // Both orders are accepted, so the test doesn't depend on how the table iterates. The text found
  // is then reused in the expected body.
  EXPECT_TRUE(peers == info(node, kKey1) + "," + info(node, kKey2) ||
              peers == info(node, kKey2) + "," + info(node, kKey1))
      << peers;
  EXPECT_EQ(r.body, "{\"address\":\"10.8.0.3/32\",\"address_v6\":\"fd00::a08:3/64\",\"peers\":[" +
                        peers + "],\"server_public_key\":\"" + kNodePublic +
                        "\",\"vpn_network\":\"10.8.0.0/24\",\"vpn_network_v6\":\"fd00::/64\","
                        "\"exit_node\":true,\"server_endpoint\":\"198.51.100.1:51820\","
                        "\"mesh\":true,\"mesh_peers\":[" +
                        mesh1 + "],\"device_id\":\"" + dev + "\"}");
  // The answer gives the device its address with the network's prefix; the peer holds it as a
  // host entry, so that it does not cover the next device's address.
  EXPECT_NE(info(node, kKey2).find("\"allowed_ips\":[\"10.8.0.3/32\",\"fd00::a08:3/128\"]"),
            std::string::npos);
  // With a /64 entry instead of a /128, both peers would claim the whole network and these two
  // lookups could not tell them apart.
  EXPECT_EQ(node.table->lookup_v6(*peer::parse_v6_address("fd00::a08:2")), node.table->get(kKey1));
  EXPECT_EQ(node.table->lookup_v6(*peer::parse_v6_address("fd00::a08:3")), node.table->get(kKey2));
  EXPECT_EQ(
      node.audit_events(),
      (std::vector<std::string>{"device_id_generated\t127.0.0.1\t" + dev,
                                "peer_joined\t127.0.0.1\tname=b addr=10.8.0.3/32 key=AgICAgIC"}));

  // The same fingerprint gives the same id; a given device id wins; re-registration has no
  // mesh_peers but keeps "mesh", the address and the IPv6 address.
  r = node.call("POST", "/api/v1/join", "[\"  " + kKey2 + "\\n\",\"b2\",\"\",\"abc\"]");
  ASSERT_EQ(r.status, 200) << r.body;
  // This request used the array form, which passes fields by position, with the fingerprint
  // fourth. The spaces and the newline around the key are trimmed, so it matches the existing peer
  // and counts as a re-registration.
  EXPECT_EQ(r.body.find("mesh_peers"), std::string::npos);
  EXPECT_TRUE(
      r.body.starts_with("{\"address\":\"10.8.0.3/32\",\"address_v6\":\"fd00::a08:3/64\","));
  EXPECT_TRUE(r.body.ends_with(",\"mesh\":true,\"device_id\":\"" + dev + "\"}")) << r.body;
  r = node.call("POST", "/api/v1/join",
                join_body(kKey2, ",\"device_id\":\"mine\",\"fingerprint\":\"abc\""));
  EXPECT_TRUE(r.body.ends_with(",\"device_id\":\"mine\"}")) << r.body;
  r = node.call("POST", "/api/v1/join", join_body(kKey2));
  // With neither a device id nor a fingerprint in the request, the answer has no device_id member;
  // the one from earlier joins is not repeated.
  EXPECT_TRUE(r.body.ends_with(",\"mesh\":true}")) << r.body;
  // The joins of kKey2 after its first one updated a single entry.
  EXPECT_EQ(node.table->count(), 2u);
}

TEST(Join, UnparsableNodeIpv6FallsBack) {
  NodeOptions o;
  o.address_v6 = "fd00::1";  // no prefix
  TestNode node(o);
  Reply r = node.call("POST", "/api/v1/join", join_body(kKey1));
  EXPECT_TRUE(
      r.body.starts_with("{\"address\":\"10.8.0.2/32\",\"address_v6\":\"fd00::10.8.0.2/128\","))
      << r.body;
  EXPECT_EQ(r.body.find("vpn_network_v6"), std::string::npos);
}

// Calls without a token argument use the administrator token. The steps build on each other: the
// peer belongs to dev-a until the Admin's join clears the owner, which is why the same dev-a token
// succeeds first and gets 403 later.
TEST(Join, OwnershipAndReRegistration) {
  TestNode node;
  const Tokens& t = tokens();
  // A device joins; its peer carries its id and token expiry.
  ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1, ",\"name\":\"p\""), t.dev_a).status,
            200);
  EXPECT_EQ(peer_owner(*node.table, kKey1).device_id, "dev-a");
  EXPECT_EQ(peer_owner(*node.table, kKey1).expires_at, 4102444800u);
  // Another device may not take it over.
  node.clear_audit();
  // The leading space shows two things: ownership is checked on the trimmed key, while the audit
  // line takes the first eight characters of the text as sent, hence a space and seven letters.
  Reply r = node.call("POST", "/api/v1/join", join_body(" " + kKey1, ",\"name\":\"q\""), t.dev_b);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"public key owned by another device\"}");
  EXPECT_EQ(node.audit_events(), std::vector<std::string>{"join_forbidden\t127.0.0.1\t AQEBAQE"});
  // A refused join must leave the entry alone, so the name is still the owner's.
  EXPECT_EQ(peer_name(*node.table, kKey1), "p");
  // The owner re-registers: same address, new name, no audit event.
  node.clear_audit();
  r = node.call("POST", "/api/v1/join", join_body(kKey1, ",\"name\":\"p2\",\"version\":\"9\""),
                t.dev_a);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("{\"address\":\"10.8.0.2/32\",")) << r.body;
  EXPECT_EQ(peer_name(*node.table, kKey1), "p2");
  EXPECT_EQ(node.audit(), "");
  // An Admin re-registers it: the peer loses its owner, and then the device is refused.
  ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1)).status, 200);
  EXPECT_EQ(peer_owner(*node.table, kKey1).device_id, "");
  EXPECT_EQ(peer_owner(*node.table, kKey1).expires_at, 0u);
  EXPECT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1), t.dev_a).status, 403);
  // A key added by an Admin (no owner) is refused to a device.
  ASSERT_EQ(node.call("POST", "/api/v1/peers",
                      "{\"public_key\":\"" + kKey3 + "\",\"allowed_ips\":[\"10.9.0.0/24\"]}")
                .status,
            201);
  EXPECT_EQ(node.call("POST", "/api/v1/join", join_body(kKey3), t.dev_a).status, 403);
  // Its re-registration by the Admin answers the network entry as it stands.
  r = node.call("POST", "/api/v1/join", join_body(kKey3));
  EXPECT_TRUE(r.body.starts_with("{\"address\":\"10.9.0.0/24\",\"peers\":")) << r.body;
}

// A device's join replaces peers of the same name that belong to that device; an Admin's join
// replaces them whoever owns them.
TEST(Join, NameCollisions) {
  TestNode node;
  const Tokens& t = tokens();
  ASSERT_EQ(
      node.call("POST", "/api/v1/join", join_body(kKey1, ",\"name\":\"phone\""), t.dev_a).status,
      200);
  ASSERT_EQ(
      node.call("POST", "/api/v1/join", join_body(kKey2, ",\"name\":\"phone\""), t.dev_b).status,
      200);
  node.clear_audit();
  // dev-a joins a new key under its old name: its old peer goes, dev-b's stays.
  Reply r = node.call("POST", "/api/v1/join", join_body(kKey3, ",\"name\":\"phone\""), t.dev_a);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("{\"address\":\"10.8.0.2/32\",")) << r.body;  // freed address
  EXPECT_FALSE(node.table->get(kKey1));
  EXPECT_TRUE(node.table->get(kKey2));
  EXPECT_EQ(node.audit_events(),
            (std::vector<std::string>{
                "peer_replaced_on_name_collision\t127.0.0.1\tname=phone old=AQEBAQEB",
                "peer_joined\t127.0.0.1\tname=phone addr=10.8.0.2/32 key=AwMDAwMD"}));
  // An Admin replaces every peer of that name.
  ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey4, ",\"name\":\"phone\"")).status, 200);
  // Both kKey2 of dev-b and kKey3 of dev-a are gone, leaving the Admin's new peer alone.
  EXPECT_EQ(node.table->count(), 1u);
  EXPECT_TRUE(node.table->get(kKey4));
  // Access rules of a replaced peer stay.
}

TEST(Join, PeerLimit) {
  NodeOptions o;
  o.max_peers = 1;
  TestNode node(o);
  ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1)).status, 200);
  node.clear_audit();
  Reply r = node.call("POST", "/api/v1/join", join_body(kKey2));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"max peers reached\"}");
  EXPECT_EQ(node.audit_events(), std::vector<std::string>{"max_peers_reached\t127.0.0.1\t"});
  // The limit holds for new keys: one already in the table may register again while the table is
  // full.
  EXPECT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1, ",\"name\":\"x\"")).status, 200);
  // The limit is read at each join: raising it admits the next key.
  node.ctx().max_peers->store(2);
  EXPECT_EQ(node.call("POST", "/api/v1/join", join_body(kKey2)).status, 200);
}

// A /30 has four addresses. Taking away .0 (network), .3 (broadcast) and .1, which joins don't
// hand out, leaves .2, so the second key finds the pool empty.
TEST(Join, AddressPool) {
  NodeOptions o;
  o.vpn_network = "10.0.0.0/30";
  TestNode node(o);
  Reply r = node.call("POST", "/api/v1/join", join_body(kKey1));
  EXPECT_TRUE(r.body.starts_with("{\"address\":\"10.0.0.2/32\",")) << r.body;
  node.clear_audit();
  r = node.call("POST", "/api/v1/join", join_body(kKey2));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"address pool exhausted\"}");
  EXPECT_EQ(node.audit_events(),
            std::vector<std::string>{"address_pool_exhausted\t127.0.0.1\t10.0.0.0/30"});
  // A re-registration still works when the pool is full.
  EXPECT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1)).status, 200);

  // One peer holding several host addresses: the next free one is still found.
  TestNode node3;
  ASSERT_EQ(node3
                .call("POST", "/api/v1/peers",
                      "{\"public_key\":\"" + kKey1 +
                          "\",\"allowed_ips\":[\"10.8.0.2/32\",\"10.8.0.3/32\",\"10.8.0.5/32\"]}")
                .status,
            201);
  r = node3.call("POST", "/api/v1/join", join_body(kKey2));
  // With .2, .3 and .5 held by one peer, the joins fill the gap at .4 and then step over .5 to .6.
  // Counting peers instead of addresses would hand out one that is taken.
  EXPECT_TRUE(r.body.starts_with("{\"address\":\"10.8.0.4/32\",")) << r.body;
  r = node3.call("POST", "/api/v1/join", join_body(kKey3));
  EXPECT_TRUE(r.body.starts_with("{\"address\":\"10.8.0.6/32\",")) << r.body;

  NodeOptions bad;
  bad.vpn_network = "10.0.0.1/31";
  TestNode node2(bad);
  EXPECT_EQ(node2.call("POST", "/api/v1/join", join_body(kKey1)).status, 503);
}

TEST(Join, AdvertisedRoutes) {
  const std::string routes =
      ",\"name\":\"gw\",\"advertise_routes\":[\"192.168.1.7/24\",\"0.0.0.0/0\",\"bogus\","
      "\"10.20.0.0/+16\"]";
  {
    TestNode node;  // ALLOW_ADVERTISE_ROUTES unset
    ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1, routes)).status, 200);
    // The join succeeds without the routes: the peer holds its own address alone, and one audit
    // event lists the routes as they were sent, bad ones included.
    EXPECT_NE(info(node, kKey1).find("\"allowed_ips\":[\"10.8.0.2/32\"],"), std::string::npos);
    EXPECT_EQ(node.audit_events(),
              (std::vector<std::string>{
                  "advertise_routes_blocked\t127.0.0.1\tname=gw routes=[\"192.168.1.7/24\", "
                  "\"0.0.0.0/0\", \"bogus\", \"10.20.0.0/+16\"]",
                  "peer_joined\t127.0.0.1\tname=gw addr=10.8.0.2/32 key=AQEBAQEB"}));
  }
  {
    NodeOptions o;
    o.allow_routes = true;
    TestNode node(o);
    ASSERT_EQ(node.call("POST", "/api/v1/join", join_body(kKey1, routes)).status, 200);
    EXPECT_NE(info(node, kKey1)
                  .find("\"allowed_ips\":[\"10.8.0.2/32\",\"192.168.1.0/24\",\"10.20.0.0/16\"],"),
              std::string::npos)
        << info(node, kKey1);
    EXPECT_EQ(node.audit_events(),
              (std::vector<std::string>{
                  "advertise_zero_prefix_blocked\t127.0.0.1\troute=0.0.0.0/0",
                  "peer_joined\t127.0.0.1\tname=gw addr=10.8.0.2/32 key=AQEBAQEB"}));
    EXPECT_EQ(node.table->lookup_v4(0xC0A80163)->key, kKey1);  // 192.168.1.99
    // Routes are ignored on re-registration.
    ASSERT_EQ(node.call("POST", "/api/v1/join",
                        join_body(kKey1, ",\"advertise_routes\":[\"172.16.0.0/12\"]"))
                  .status,
              200);
    EXPECT_EQ(node.table->get(kKey1)->allowed_v4.size(), 3u);
  }
}

TEST(Join, EnvironmentSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // "1" and "true" in any letter case switch it on. The whole value has to match, so a leading
  // space or an extra letter leaves it off, as does an unset or empty variable.
  const Case cases[] = {{std::nullopt, false}, {"", false},     {"1", true},    {"true", true},
                        {"TRUE", true},        {"True", true},  {"yes", false}, {"0", false},
                        {" true", false},      {"truee", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(advertise_routes_allowed(c.value), c.want);
  }
}

}  // namespace
}  // namespace vpn::control
