// The status views: exact JSON of the peer list, topology and mesh peers (member order, escaping,
// null endpoint, IPv6 entries), the metrics text, the STUN view, and the geo-IP view against a
// stand-in account service.
#include <gtest/gtest.h>

#include <functional>

#include "fake_service.h"
#include "node_fixture.h"
#include "server_fixture.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

using namespace vpn::testing;

// Two peers written by hand: P1 (kKey1) owned by dev-a with an endpoint, an IPv4 and an IPv6
// entry and counters; P2 (kKey2) without owner, endpoint or name.
void fill(TestNode& node) {
  // The entries are looked up below by kKey1 and kKey2, so the 32 bytes of 1 and of 2 must be what
  // those texts encode.
  crypto::SecretKey priv;
  priv.bytes().fill(7);
  crypto::Bytes32 k1, k2;
  k1.fill(1);
  k2.fill(2);
  node.table->add_peer(priv, k1, {peer::make_v4_route(*peer::parse_v4_cidr("10.8.0.2/32"))},
                       {peer::V6Route{*peer::parse_v6_address("fd00::a08:2"), 64}},
                       peer::Endpoint::v4(0xC0000207, 40000), 0);
  node.table->add_peer(priv, k2, {peer::make_v4_route(*peer::parse_v4_cidr("10.9.0.0/16"))}, {},
                       std::nullopt, 0);
  auto e1 = node.table->get(kKey1);
  e1->tx_bytes = 11;
  e1->rx_bytes = 22;
  e1->last_handshake = 1700000000;
  e1->joined_at = 1690000000;
  e1->name.with([](std::string& n) { n = "a\"b\\c\n\x01\x1f\u00e9"; });
  e1->version.with([](std::string& v) { v = "1.5"; });
  e1->owner.with([](peer::Owner& o) { o = {"dev-a", 0}; });
  // Join times are set by hand on both peers, because the expected texts hold fixed numbers.
  node.table->get(kKey2)->joined_at = 5;
}

const std::string kP1 = "{\"public_key\":\"" + kKey1 +
                        "\",\"allowed_ips\":[\"10.8.0.2/32\",\"fd00::a08:2/64\"],"
                        "\"endpoint\":\"192.0.2.7:40000\",\"tx_bytes\":11,\"rx_bytes\":22,"
                        "\"last_handshake\":1700000000,\"joined_at\":1690000000,"
                        "\"name\":\"a\\\"b\\\\c\\n\\u0001\\u001f\u00e9\",\"version\":\"1.5\"}";
// A missing endpoint is shown as null, while an empty name or version stays in the object as an
// empty string.
const std::string kP2 = "{\"public_key\":\"" + kKey2 +
                        "\",\"allowed_ips\":[\"10.9.0.0/16\"],\"endpoint\":null,\"tx_bytes\":0,"
                        "\"rx_bytes\":0,\"last_handshake\":0,\"joined_at\":5,\"name\":\"\","
                        "\"version\":\"\"}";
// The mesh form puts the endpoint before the addresses, and it leaves out the IPv6 entry, the
// counters, the times and the version that kP1 shows for the same peer.
const std::string kM1 = "{\"public_key\":\"" + kKey1 +
                        "\",\"endpoint\":\"192.0.2.7:40000\",\"allowed_ips\":[\"10.8.0.2/32\"],"
                        "\"name\":\"a\\\"b\\\\c\\n\\u0001\\u001f\u00e9\"}";
const std::string kM2 = "{\"public_key\":\"" + kKey2 +
                        "\",\"endpoint\":null,\"allowed_ips\":[\"10.9.0.0/16\"],\"name\":\"\"}";

// Either order of two items (the table's iteration order is unspecified).
bool either(const std::string& got, const std::string& pre, const std::string& a,
            const std::string& b, const std::string& post) {
  // Compares the whole text in both orders, so a third item, a missing comma or a stray blank
  // fails as well.
  return got == pre + a + "," + b + post || got == pre + b + "," + a + post;
}

TEST(StatusViews, PeerListsExact) {
  NodeOptions o;
  o.mesh = true;
  TestNode node(o);
  TokenMinter mint;
  // Three callers besides the admin: dev-a owns P1, dev-x owns nothing, and the last token has a
  // valid signature but no `tid` claim.
  const std::string dev_a =
      mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"dev-a\"}", kAdmin);
  const std::string dev_x =
      mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"dev-x\"}", kAdmin);
  const std::string no_id = mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800}", kAdmin);
  // An empty table has to give complete JSON, not an empty body.
  EXPECT_EQ(node.call("GET", "/api/v1/peers").body, "[]");
  EXPECT_EQ(node.call("GET", "/api/v1/mesh/peers").body, "{\"peers\":[]}");
  fill(node);

  Reply r = node.call("GET", "/api/v1/peers");
  EXPECT_TRUE(either(r.body, "[", kP1, kP2, "]")) << r.body;
  // Can be compared directly, without either(), because the table does not change between the two
  // calls.
  EXPECT_EQ(node.call("GET", "/api/v1/topology").body, r.body);
  EXPECT_EQ(node.call("GET", "/api/v1/peers", "", dev_a).body, "[" + kP1 + "]");
  EXPECT_EQ(node.call("GET", "/api/v1/peers", "", dev_x).body, "[]");
  // P2 has no owner and this token has no device id. The two empty values must not count as a
  // match, or such a token would see every unowned peer.
  EXPECT_EQ(node.call("GET", "/api/v1/peers", "", no_id).body, "[]");
  // The mesh list is not narrowed by owner: a device that owns no peer still gets both.
  r = node.call("GET", "/api/v1/mesh/peers", "", dev_x);
  EXPECT_TRUE(either(r.body, "{\"peers\":[", kM1, kM2, "]}")) << r.body;
  EXPECT_EQ(node.call("GET", "/api/v1/topology", "", dev_a).body, "{\"error\":\"admin only\"}");

  // A node built without the mesh option does not offer the mesh list, even to the admin.
  TestNode plain;
  EXPECT_EQ(plain.call("GET", "/api/v1/mesh/peers").status, 404);
}

// The views keep each peer's text between calls; every way the shown fields change must show in
// the next call: counters always, name, version and endpoint through each of their writers
// (re-registration by join, the endpoint route, the table's own update, a re-key).
TEST(StatusViews, FollowChangesBetweenCalls) {
  struct Case {
    std::string name;
    std::function<void(TestNode&)> change;
    std::string want_p1;  // kP1 after the change
    std::string want_m1;  // kM1 after the change
  };
  // Replaces the first occurrence. If `from` is missing, the expectation records its text and
  // replace() then throws std::out_of_range, so a case cannot go on with an unchanged expected
  // text.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string ep = "\"endpoint\":\"192.0.2.7:40000\"";
  const std::string p1_name = "\"name\":\"a\\\"b\\\\c\\n\\u0001\\u001f\u00e9\"";
  const Case cases[] = {
      {"counters",
       [](TestNode& n) {
         // Written straight to the entry, with no call on the table, so the view must read
         // counters afresh each time. The transmit value is 2^64-1, to show that all 20 digits
         // come out unsigned. The mesh text has no counters and stays kM1.
         auto e = n.table->get(kKey1);
         e->tx_bytes = 18446744073709551615u;
         e->rx_bytes = 0;
         e->last_handshake = 1;
       },
       with(with(with(kP1, "\"tx_bytes\":11", "\"tx_bytes\":18446744073709551615"),
                 "\"rx_bytes\":22", "\"rx_bytes\":0"),
            "\"last_handshake\":1700000000", "\"last_handshake\":1"),
       kM1},
      {"name and version written on the entry",
       [](TestNode& n) {
         // Changes the two texts through the same with() accessor that filled them. The tab must
         // then appear as \t in both views.
         auto e = n.table->get(kKey1);
         e->name.with([](std::string& v) { v = "x\ty"; });
         e->version.with([](std::string& v) { v = "2.0"; });
       },
       with(with(kP1, p1_name, "\"name\":\"x\\ty\""), "\"version\":\"1.5\"",
            "\"version\":\"2.0\""),
       with(kM1, p1_name, "\"name\":\"x\\ty\"")},
      {"re-registration by join",
       [](TestNode& n) {
         // ASSERT_EQ returns from this lambda alone; the checks after the change still run. The
         // expected text differs in name and version only, so a re-join must keep addresses,
         // endpoint, counters and the first join time.
         ASSERT_EQ(n.call("POST", "/api/v1/join",
                          "{\"public_key\":\"" + kKey1 + "\",\"name\":\"j\",\"version\":\"3\"}")
                       .status,
                   200);
       },
       with(with(kP1, p1_name, "\"name\":\"j\""), "\"version\":\"1.5\"", "\"version\":\"3\""),
       with(kM1, p1_name, "\"name\":\"j\"")},
      {"endpoint route",
       [](TestNode& n) {
         // An IPv6 endpoint is shown in brackets, which keeps its port apart from the address.
         ASSERT_EQ(n.call("POST", "/api/v1/peers/" + kKey1 + "/endpoint",
                          "{\"endpoint\":\"[fd00::9]:7\"}")
                       .status,
                   200);
       },
       with(kP1, ep, "\"endpoint\":\"[fd00::9]:7\""), with(kM1, ep, "\"endpoint\":\"[fd00::9]:7\"")},
      {"table endpoint update (the data plane's roaming)",
       [](TestNode& n) { n.table->update_endpoint(kKey1, peer::Endpoint::v4(0x0A000001, 1)); },
       with(kP1, ep, "\"endpoint\":\"10.0.0.1:1\""), with(kM1, ep, "\"endpoint\":\"10.0.0.1:1\"")},
  };
  // Each case gets its own node, since every expected text is derived from the untouched kP1 and
  // kM1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOptions o;
    o.mesh = true;
    TestNode node(o);
    fill(node);
    // Twice before the change: the second call is served from the kept texts.
    for (int i = 0; i < 2; ++i) {
      Reply r = node.call("GET", "/api/v1/peers");
      EXPECT_TRUE(either(r.body, "[", kP1, kP2, "]")) << r.body;
      r = node.call("GET", "/api/v1/mesh/peers");
      EXPECT_TRUE(either(r.body, "{\"peers\":[", kM1, kM2, "]}")) << r.body;
    }
    c.change(node);
    // P2 is expected unchanged, so a change to one peer must not disturb the text kept for the
    // other.
    Reply r = node.call("GET", "/api/v1/peers");
    EXPECT_TRUE(either(r.body, "[", c.want_p1, kP2, "]")) << r.body;
    r = node.call("GET", "/api/v1/mesh/peers");
    EXPECT_TRUE(either(r.body, "{\"peers\":[", c.want_m1, kM2, "]}")) << r.body;
  }
}

// A re-key moves the peer to a fresh entry that carries the old one's fields; its text is made
// from the fresh entry, not taken over from the old key.
TEST(StatusViews, RekeyShowsTheNewKey) {
  TestNode node;
  fill(node);
  // This call makes the view build and keep a text for the old key. Without it the re-key would
  // meet no kept text and a stale one could not show up.
  ASSERT_EQ(node.call("GET", "/api/v1/peers").status, 200);
  Reply r = node.call("POST", "/api/v1/rekey",
                      "{\"old_public_key\":\"" + kKey1 + "\",\"new_public_key\":\"" + kKey3 + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected text is P1 under the new key: addresses, endpoint, join time, name and version
  // carry over, and the loop below sets the three traffic fields to 0.
  std::string p3 = kP1;
  p3.replace(p3.find(kKey1), kKey1.size(), kKey3);
  for (const char* counter : {"\"tx_bytes\":11", "\"rx_bytes\":22", "\"last_handshake\":1700000000"}) {
    std::string zero = counter;
    // Keeps the text up to and including the colon: "tx_bytes":11 becomes "tx_bytes":0.
    zero.replace(zero.find(':') + 1, std::string::npos, "0");
    p3.replace(p3.find(counter), std::string(counter).size(), zero);
  }
  r = node.call("GET", "/api/v1/peers");
  EXPECT_TRUE(either(r.body, "[", p3, kP2, "]")) << r.body;
}

TEST(StatusViews, MetricsText) {
  TestNode node;
  // All seven lines are present from the start, with zeros, in a fixed order.
  EXPECT_EQ(node.call("GET", "/api/v1/metrics").body,
            "vpn_peers_total 0\nvpn_tx_bytes_total 0\nvpn_rx_bytes_total 0\n"
            "vpn_encrypt_errors_total 0\nvpn_decrypt_errors_total 0\nvpn_handshakes_total 0\n"
            "vpn_relay_bytes_total 0\n");
  // The peer figure comes from this metrics field and not from the table, which is empty here.
  node.metrics->peers = 3;
  node.metrics->tx_bytes = 18446744073709551615ull;
  node.metrics->rx_bytes = 7;
  node.metrics->encrypt_errors = 1;
  node.metrics->decrypt_errors = 2;
  node.metrics->handshakes = 40;
  // Sent as raw text, so that the status line and headers are compared along with the body.
  std::string raw =
      node.raw("GET /api/v1/metrics HTTP/1.1\r\nAuthorization: Bearer " + kAdmin + "\r\n\r\n");
  const std::string body =
      "vpn_peers_total 3\nvpn_tx_bytes_total 18446744073709551615\nvpn_rx_bytes_total 7\n"
      "vpn_encrypt_errors_total 1\nvpn_decrypt_errors_total 2\nvpn_handshakes_total 40\n"
      "vpn_relay_bytes_total 0\n";
  EXPECT_EQ(raw, framed("200 OK", body));  // the text goes out as application/json
}

TEST(StatusViews, Stun) {
  TestNode node;
  EXPECT_EQ(node.call("GET", "/api/v1/stun").body,
            "{\"endpoint\":\"\",\"last_update\":0,\"discoveries\":0,\"failures\":0}");
  // The failure is recorded before the success, to show that a discovery does not reset the
  // failure count.
  node.stun_status->record_failure();
  (void)node.stun_status->record_success(peer::Endpoint::v4(0xCB007105, 3478), 1700000123);
  EXPECT_EQ(node.call("GET", "/api/v1/stun").body,
            "{\"endpoint\":\"203.0.113.5:3478\",\"last_update\":1700000123,\"discoveries\":1,"
            "\"failures\":1}");
}

TEST(GeoView, FieldsFromAnswer) {
  struct Case {
    std::string_view name;
    std::string body;
    GeoFields want;
  };
  // For each field the first candidate name that is present decides, even if its value is of no
  // use: with "country_name":null the country stays empty although "country":"NL" is there. Text
  // that is not one complete JSON object leaves all four fields empty.
  const Case cases[] = {
      {"first candidates",
       "{\"country_name\":\"Netherlands\",\"country\":\"NL\",\"city\":\"Ams\","
       "\"region\":\"NH\",\"region_name\":\"x\",\"isp\":\"I\",\"org\":\"O\"}",
       {"Netherlands", "Ams", "NH", "I"}},
      {"later candidates",
       "{\"country\":\"NL\",\"region_name\":\"North\",\"organization\":\"Org\"}",
       {"NL", "", "North", "Org"}},
      {"org before organization", "{\"org\":\"O\",\"organization\":\"X\"}", {"", "", "", "O"}},
      {"present but not a string",
       "{\"country\":\"NL\",\"country_name\":null,\"city\":5}",
       {"", "", "", ""}},
      {"not an object", "[\"NL\"]", {}},
      {"trailing text", "{\"country\":\"NL\"} x", {}},
      {"not json", "<html>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeoFields g = geo_fields_from(c.body);
    EXPECT_EQ(g.country, c.want.country);
    EXPECT_EQ(g.city, c.want.city);
    EXPECT_EQ(g.region, c.want.region);
    EXPECT_EQ(g.isp, c.want.isp);
  }
}

TEST(GeoView, AgainstAccountService) {
  TempDir dir;
  FakeService geo(dir, "geo",
                  http_answer("200 OK",
                              "{\"country_name\":\"Ne\\\"th\",\"city\":\"A\","
                              "\"region\":\"R\",\"isp\":\"I\"}"));
  {
    // No billing API: the client address, empty fields, no request.
    TestNode node;
    EXPECT_EQ(node.call("GET", "/api/v1/geo").body,
              "{\"ip\":\"127.0.0.1\",\"country\":\"\",\"city\":\"\",\"region\":\"\",\"isp\":\"\"}");
  }
  EXPECT_EQ(geo.last_request(), "");
  NodeOptions o;
  // The address is given with two extra slashes; the request line checked below must still start
  // with /api/geoip/ and hold no doubled slash.
  o.billing_api = geo.url() + "//";
  TestNode node(o);
  // The address is the node's own view of the client, as the service's answer has none. The quote
  // in the country is decoded from that answer and escaped again on output.
  EXPECT_EQ(node.call("GET", "/api/v1/geo").body,
            "{\"ip\":\"127.0.0.1\",\"country\":\"Ne\\\"th\",\"city\":\"A\",\"region\":\"R\","
            "\"isp\":\"I\"}");
  EXPECT_TRUE(geo.last_request().starts_with("GET /api/geoip/127.0.0.1 HTTP/1.1\r\n"))
      << geo.last_request();
  // With a STUN discovery the node's public address is looked up instead.
  (void)node.stun_status->record_success(peer::Endpoint::v4(0xCB007105, 3478), 1);
  Reply r = node.call("GET", "/api/v1/geo");
  EXPECT_TRUE(r.body.starts_with("{\"ip\":\"203.0.113.5\",\"country\":\"Ne\\\"th\"")) << r.body;
  EXPECT_TRUE(geo.last_request().starts_with("GET /api/geoip/203.0.113.5 HTTP/1.1\r\n"));
  // A failing service empties the fields; the answer is still 200.
  geo.answer(http_answer("500 Internal Server Error", "{\"country\":\"NL\"}"));
  // The failing answer still carries a readable country, so the HTTP status has to be looked at
  // before the body. The address was looked up successfully just before, so the empty fields also
  // show that the earlier result is not reused.
  r = node.call("GET", "/api/v1/geo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ip\":\"203.0.113.5\",\"country\":\"\",\"city\":\"\",\"region\":\"\",\"isp\":\"\"}");
}

}  // namespace
}  // namespace vpn::control
