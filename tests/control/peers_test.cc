// Peer administration through the server: add peer, rekey and endpoint update, each as a table of
// cases with its answers, audit events and the table afterwards.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

using namespace vpn::testing;

// Makes a token whose tid is the device id that later cases see as the peer's owner: tid "dev-a"
// gives device_id "dev-a". exp 4102444800 is the start of 2100 UTC, so the token does not expire
// during a run. id is pasted into the JSON unescaped and must hold no quotes or backslashes.
std::string dev_token(const std::string& id) {
  static TokenMinter mint;
  return mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"" + id + "\"}", kAdmin);
}

// Lists the v4 routes before the v6 ones, so expected lists must use that order. An unknown key
// and a peer without routes both give an empty list.
std::vector<std::string> routes_of(const peer::PeerTable& t, const std::string& key) {
  std::vector<std::string> out;
  if (auto e = t.get(key)) {
    for (const auto& r : e->allowed_v4) out.push_back(peer::route_text(r));
    for (const auto& r : e->allowed_v6) out.push_back(peer::route_text(r));
  }
  return out;
}

// Returns "<no peer>" for an unknown key and "none" for a peer without an endpoint, so a case can
// tell the two apart. The lambda returns a copy of the endpoint, so nothing of the session is used
// after with() returns.
std::string endpoint_of(const peer::PeerTable& t, const std::string& key) {
  auto e = t.get(key);
  if (!e) return "<no peer>";
  auto ep = e->session.with([](const peer::SessionState& s) { return s.endpoint; });
  return ep ? ep->to_text() : "none";
}

TEST(AddPeer, Cases) {
  const std::string invalid = "{\"error\":\"invalid json\"}";
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string want;
    std::vector<std::string> routes;  // of kKey1 afterwards (empty: no peer)
    std::string endpoint;
    // Cases that send no keepalive, or null, expect 0.
    uint16_t keepalive = 0;
  };
  const Case cases[] = {
      {"missing allowed_ips", "{\"public_key\":\"" + kKey1 + "\"}", 400, invalid, {}, ""},
      {"missing key", "{\"allowed_ips\":[]}", 400, invalid, {}, ""},
      {"allowed_ips not a list",
       "{\"public_key\":\"" + kKey1 + "\",\"allowed_ips\":\"10.0.0.0/8\"}",
       400,
       invalid,
       {},
       ""},
      {"keepalive too big",
       "{\"public_key\":\"" + kKey1 + "\",\"allowed_ips\":[],\"persistent_keepalive\":65536}",
       400,
       invalid,
       {},
       ""},
      {"keepalive negative",
       "{\"public_key\":\"" + kKey1 + "\",\"allowed_ips\":[],\"persistent_keepalive\":-1}",
       400,
       invalid,
       {},
       ""},
      {"keepalive fraction",
       "{\"public_key\":\"" + kKey1 + "\",\"allowed_ips\":[],\"persistent_keepalive\":2.5}",
       400,
       invalid,
       {},
       ""},
      {"endpoint number",
       "{\"public_key\":\"" + kKey1 + "\",\"allowed_ips\":[],\"endpoint\":5}",
       400,
       invalid,
       {},
       ""},
      {"array of one", "[\"" + kKey1 + "\"]", 400, invalid, {}, ""},
      {"array of five", "[\"" + kKey1 + "\",[],null,null,1]", 400, invalid, {}, ""},
      {"key twice",
       "{\"public_key\":\"" + kKey1 + "\",\"allowed_ips\":[],\"public_key\":\"" + kKey1 + "\"}",
       400,
       invalid,
       {},
       ""},
      {"bad key",
       "{\"public_key\":\"AQEBAQ\",\"allowed_ips\":[]}",
       400,
       "{\"error\":\"invalid base64: Invalid padding\"}",
       {},
       ""},
      {"short key",
       "{\"public_key\":\"AQEBAQ==\",\"allowed_ips\":[]}",
       400,
       "{\"error\":\"key must be 32 bytes, got 4\"}",
       {},
       ""},
      {"routes masked, bad ones skipped",
       "{\"public_key\":\"" + kKey1 +
           "\",\"allowed_ips\":[\"10.0.0.7/24\",\"bogus\",\"fd00::1/128\",\"10.1.0.1/32\"],"
           "\"endpoint\":\"not-an-endpoint\"}",
       201,
       "{\"status\":\"added\"}",
       {"10.0.0.0/24", "10.1.0.1/32"},
       "none"},
      {"array form with endpoint and keepalive",
       "[\" " + kKey1 + "\",[\"10.2.0.0/16\"],\"[fd00::9]:51820\",25]",
       201,
       "{\"status\":\"added\"}",
       {"10.2.0.0/16"},
       "[fd00::9]:51820",
       25},
      {"nulls for the optional values",
       "{\"public_key\":\"" + kKey1 +
           "\",\"allowed_ips\":[\"10.3.0.0/16\"],\"endpoint\":null,\"persistent_keepalive\":null}",
       201,
       "{\"status\":\"added\"}",
       {"10.3.0.0/16"},
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case keeps a peer added by one case out of the next one's table.
    TestNode node;
    Reply r = node.call("POST", "/api/v1/peers", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(routes_of(*node.table, kKey1), c.routes);
    // Refused cases carry "" as endpoint, which endpoint_of never returns for a missing peer, and
    // get(kKey1) would have nothing to dereference, so these checks run only after a 201.
    if (c.status == 201) {
      EXPECT_EQ(endpoint_of(*node.table, kKey1), c.endpoint);
      EXPECT_EQ(node.table->get(kKey1)->persistent_keepalive, c.keepalive);
      // A peer added by the admin belongs to no device, so its device_id is empty.
      EXPECT_EQ(peer_owner(*node.table, kKey1).device_id, "");
    }
    // Neither a successful nor a refused add writes an audit entry.
    EXPECT_EQ(node.audit(), "");
  }
}

TEST(AddPeer, LimitAndAdminOnly) {
  NodeOptions o;
  o.max_peers = 1;
  TestNode node(o);
  const std::string body = "{\"public_key\":\"" + kKey1 + "\",\"allowed_ips\":[]}";
  // The refused device request must leave the table empty; otherwise the next add would already
  // meet the limit of 1 and not get its 201.
  EXPECT_EQ(node.call("POST", "/api/v1/peers", body, dev_token("d")).body,
            "{\"error\":\"admin only\"}");
  EXPECT_EQ(node.call("POST", "/api/v1/peers", body).status, 201);
  // Replacing the same key through addition is refused at the limit as well (the dispatcher
  // counts before it looks at the body).
  Reply r = node.call("POST", "/api/v1/peers", body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"max peers reached\"}");
}

TEST(Rekey, Cases) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string token;  // "" = admin
    int status;
    std::string want;
    // Each entry is the event, the client address and the detail, separated by tabs.
    std::vector<std::string> audit;
    bool moved;  // the peer now lives under kKey2
  };
  // In each case dev-a joins with kKey1 and dev-b with kKey3, so dev_b stands for a valid device
  // that does not own the peer being rekeyed.
  const std::string dev_a = dev_token("dev-a");
  const std::string dev_b = dev_token("dev-b");
  auto body = [](const std::string& old_key, const std::string& new_key) {
    return "{\"old_public_key\":\"" + old_key + "\",\"new_public_key\":\"" + new_key + "\"}";
  };
  // The audit shows the first eight characters of each key as it was sent: " " + kKey2 is logged
  // as " AgICAgI", a space and seven characters, though the peer is stored under the trimmed key.
  // The old key is not trimmed, so a leading space gives 404. A device asking for an unknown key
  // gets the same 403 as for another device's peer, while the admin gets 404. The 400 and 404
  // answers leave no audit event.
  const Case cases[] = {
      {"invalid json",
       "{\"old_public_key\":\"" + kKey1 + "\"}",
       "",
       400,
       "{\"error\":\"invalid json\"}",
       {},
       false},
      {"array form",
       "[\"" + kKey1 + "\",\"" + kKey2 + "\"]",
       "",
       200,
       "{\"status\":\"rekeyed\"}",
       {"peer_rekeyed\t127.0.0.1\told=AQEBAQEB new=AgICAgIC"},
       true},
      {"owner",
       body(kKey1, " " + kKey2 + " "),
       dev_a,
       200,
       "{\"status\":\"rekeyed\"}",
       {"peer_rekeyed\t127.0.0.1\told=AQEBAQEB new= AgICAgI"},
       true},
      {"other device",
       body(kKey1, kKey2),
       dev_b,
       403,
       "{\"error\":\"can only rekey own peer\"}",
       {"rekey_forbidden\t127.0.0.1\tAQEBAQEB"},
       false},
      {"device, unknown key",
       body(kKey5, kKey2),
       dev_a,
       403,
       "{\"error\":\"can only rekey own peer\"}",
       {"rekey_forbidden\t127.0.0.1\tBQUFBQUF"},
       false},
      {"admin, unknown key",
       body(kKey5, kKey2),
       "",
       404,
       "{\"error\":\"peer not found\"}",
       {},
       false},
      {"old key with spaces",
       body(" " + kKey1, kKey2),
       "",
       404,
       "{\"error\":\"peer not found\"}",
       {},
       false},
      {"bad new key",
       body(kKey1, "AQEBAQ=="),
       "",
       400,
       "{\"error\":\"key must be 32 bytes, got 4\"}",
       {},
       false},
      {"new key of another device's peer",
       body(kKey1, kKey3),
       dev_a,
       403,
       "{\"error\":\"can only rekey own peer\"}",
       {"rekey_forbidden\t127.0.0.1\tAQEBAQEB"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOptions o;
    o.mesh = true;
    TestNode node(o);
    ASSERT_EQ(
        node.call("POST", "/api/v1/join",
                  "{\"public_key\":\"" + kKey1 + "\",\"name\":\"n1\",\"version\":\"v\"}", dev_a)
            .status,
        200);
    ASSERT_EQ(node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey3 + "\"}", dev_b).status,
              200);
    // The entry gets non-zero values through this handle, so that the checks below can tell a
    // value that was reset from one that was carried over.
    auto old = node.table->get(kKey1);
    old->tx_bytes = 100;
    old->rx_bytes = 200;
    old->last_handshake = 300;
    old->joined_at = 1234;
    node.table->update_endpoint(kKey1, peer::Endpoint::v4(0xC0000201, 5555));
    node.acl->rules_v4.insert(kKey1, {{0x0A000000, 0xFF000000, false}});
    // Drops what the setup logged, so that audit_events() holds only the events of the rekey.
    node.clear_audit();

    Reply r = node.call("POST", "/api/v1/rekey", c.body, c.token.empty() ? kAdmin : c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(node.audit_events(), c.audit);
    // A successful rekey removes the old key; each refusal must leave the peer where it was.
    EXPECT_EQ(bool(node.table->get(kKey1)), !c.moved);
    // The remaining checks read the peer under kKey2, which exists only after a successful rekey.
    if (!c.moved) continue;
    auto e = node.table->get(kKey2);
    ASSERT_TRUE(e);
    EXPECT_EQ(routes_of(*node.table, kKey2), std::vector<std::string>{"10.8.0.2/32"});
    // 0x0A080002 is 10.8.0.2. Both the route lookup and the endpoint lookup must lead to the very
    // entry stored under kKey2; an index still holding the old entry would fail here.
    EXPECT_EQ(node.table->lookup_v4(0x0A080002), e);
    EXPECT_EQ(node.table->lookup_endpoint(peer::Endpoint::v4(0xC0000201, 5555)), e);
    EXPECT_EQ(endpoint_of(*node.table, kKey2), "192.0.2.1:5555");
    // No setup line sets 25 and the join body does not send it, so the value comes from the
    // server.
    EXPECT_EQ(e->persistent_keepalive, 25);
    EXPECT_EQ(e->joined_at, 1234u);
    // The traffic counters and the handshake time start again from 0, unlike joined_at. Had they
    // been carried over, the sum would be 100 + 200 + 300 = 600.
    EXPECT_EQ(e->tx_bytes.load() + e->rx_bytes.load() + e->last_handshake.load(), 0u);
    EXPECT_EQ(peer_name(*node.table, kKey2), "n1");
    EXPECT_EQ(peer_owner(*node.table, kKey2).device_id, "dev-a");
    EXPECT_EQ(e->version.with([](const std::string& v) { return v; }), "v");
    // The old key's access rules are neither carried over nor removed.
    EXPECT_TRUE(node.acl->rules_v4.get(kKey1));
    EXPECT_FALSE(node.acl->rules_v4.get(kKey2));
  }
}

TEST(EndpointUpdate, Cases) {
  struct Case {
    std::string_view name;
    // The key as it stands in the URL, so already percent-encoded where needed.
    std::string path_key;
    std::string body;
    std::string token;
    int status;
    std::string want;
    std::vector<std::string> audit;
    std::string endpoint;  // of kKey1 afterwards
  };
  const std::string dev_a = dev_token("dev-a");
  const std::string dev_b = dev_token("dev-b");
  // kKey1 with its final "=" written as %3D. The audit entries below contain kKey1 itself, which
  // shows that the segment is decoded before use.
  const std::string k1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3D";
  // A number as endpoint fails as JSON, while a host name passes that step and fails as an
  // endpoint, since only numeric addresses are taken. The audit holds the whole key here, not
  // eight characters as for a rekey. For the admin an unknown key is still answered with 200 and
  // logged, and kKey1 keeps "none".
  const Case cases[] = {
      {"invalid json",
       k1,
       "{\"endpoint\":1}",
       kAdmin,
       400,
       "{\"error\":\"invalid json\"}",
       {},
       "none"},
      {"not a socket address",
       k1,
       "{\"endpoint\":\"host:51820\"}",
       kAdmin,
       400,
       "{\"error\":\"invalid endpoint\"}",
       {},
       "none"},
      {"ipv4",
       k1,
       "{\"endpoint\":\"203.0.113.5:41000\"}",
       dev_a,
       200,
       "{\"status\":\"updated\"}",
       {"endpoint_updated\t127.0.0.1\tkey=" + kKey1 + " endpoint=203.0.113.5:41000"},
       "203.0.113.5:41000"},
      {"ipv6, array form",
       k1,
       "[\"[2001:db8::1]:7\"]",
       kAdmin,
       200,
       "{\"status\":\"updated\"}",
       {"endpoint_updated\t127.0.0.1\tkey=" + kKey1 + " endpoint=[2001:db8::1]:7"},
       "[2001:db8::1]:7"},
      {"not the owner",
       k1,
       "{\"endpoint\":\"203.0.113.5:41000\"}",
       dev_b,
       403,
       "{\"error\":\"can only update own endpoint\"}",
       {"endpoint_forbidden\t127.0.0.1\t" + kKey1},
       "none"},
      {"unknown key, admin",
       "nobody",
       "{\"endpoint\":\"203.0.113.5:1\"}",
       kAdmin,
       200,
       "{\"status\":\"updated\"}",
       {"endpoint_updated\t127.0.0.1\tkey=nobody endpoint=203.0.113.5:1"},
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOptions o;
    // The endpoint route exists only with mesh on, as the last check of this test shows.
    o.mesh = true;
    TestNode node(o);
    ASSERT_EQ(node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey1 + "\"}", dev_a).status,
              200);
    // Removes the events of the join before the update is compared with its list.
    node.clear_audit();
    Reply r = node.call("POST", "/api/v1/peers/" + c.path_key + "/endpoint", c.body, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(node.audit_events(), c.audit);
    EXPECT_EQ(endpoint_of(*node.table, kKey1), c.endpoint);
  }
  TestNode plain;  // mesh off: the route does not exist
  EXPECT_EQ(plain.call("POST", "/api/v1/peers/x/endpoint", "{\"endpoint\":\"1.2.3.4:5\"}").status,
            404);
}

TEST(PeerRemoval, ThroughTheRealTable) {
  TestNode node;
  const std::string dev_a = dev_token("dev-a");
  ASSERT_EQ(node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey1 + "\"}", dev_a).status,
            200);
  // The rule list is empty, but the entry itself exists, and its presence is what the check after
  // the removal looks for.
  node.acl->rules_v4.insert(kKey1, {});
  // The "=" of the key is sent unescaped here and as %3d in the next request; both reach the same
  // peer. The 403 must leave the peer in place for its owner to remove.
  EXPECT_EQ(node.call("DELETE", "/api/v1/peers/" + kKey1, "", dev_token("dev-b")).status, 403);
  Reply r = node.call("DELETE", "/api/v1/peers/AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3d", "",
                      dev_a);
  EXPECT_EQ(r.body, "{\"status\":\"removed\"}");
  EXPECT_FALSE(node.table->get(kKey1));
  EXPECT_FALSE(node.table->lookup_v4(0x0A080002));
  // Removal also deletes the access rules of the key, which a rekey leaves alone.
  EXPECT_FALSE(node.acl->rules_v4.get(kKey1));
  // The freed address is handed out again.
  r = node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey2 + "\"}");
  EXPECT_TRUE(r.body.starts_with("{\"address\":\"10.8.0.2/32\"")) << r.body;
}

}  // namespace
}  // namespace vpn::control
