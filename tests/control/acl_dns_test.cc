// The ACL resource and the DNS record view through the server: every answer of the resource as a
// sequence of requests with the store's state after each, and the records' selection rules.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

using namespace vpn::testing;

// Exercises the ACL resource and the DNS record view by sending requests to a TestNode and then
// looking at its stores directly. The first test is one long sequence on a single node, so a
// step's answer depends on the rules left by the steps before it. The second stores rules over
// HTTP and asks the same store for the verdicts the data plane would get, which ties the listed
// order to the matching order. The third fills a mesh node with peers that differ in name and
// address and checks which of them become records.
TEST(Acl, Sequence) {
  TestNode node;
  // The key in the path is percent-encoded: %3D stands for the closing "=" of the base64 text.
  // Audit lines and the store lookups at the end use the decoded form, kKey1.
  const std::string path = "/api/v1/peers/AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3D/acl";
  struct Step {
    std::string_view name;
    std::string method;
    std::string body;
    int status;
    // The exact body, so member order and spacing in the answers are part of what is tested.
    std::string want;
    std::string audit;  // event line, "" for none
  };
  const Step steps[] = {
      {"never had rules", "GET", "", 200, "{\"rules\":[]}", ""},
      {"network masked", "PUT", "{\"rules\":[{\"cidr\":\"10.1.2.3/16\",\"allow\":false}]}", 200,
       "{\"status\":\"updated\"}", "acl_set\t127.0.0.1\t" + kKey1},
      {"listed", "GET", "", 200, "{\"rules\":[{\"cidr\":\"10.1.0.0/16\",\"allow\":false}]}", ""},
      {"ipv6 prefix too long", "PUT", "{\"rules\":[{\"cidr\":\"fd00::/129\",\"allow\":true}]}", 400,
       "{\"error\":\"invalid cidr\"}", ""},
      {"ipv6 without prefix", "PUT", "{\"rules\":[{\"cidr\":\"fd00::1\",\"allow\":true}]}", 400,
       "{\"error\":\"invalid cidr\"}", ""},
      {"second rule bad", "PUT",
       "{\"rules\":[{\"cidr\":\"10.0.0.0/8\",\"allow\":true},{\"cidr\":\"10.0.0.0/"
       "33\",\"allow\":true}]}",
       400, "{\"error\":\"invalid cidr\"}", ""},
      {"allow missing", "PUT", "{\"rules\":[{\"cidr\":\"10.0.0.0/8\"}]}", 400,
       "{\"error\":\"invalid json\"}", ""},
      {"allow as string", "PUT", "{\"rules\":[{\"cidr\":\"10.0.0.0/8\",\"allow\":\"no\"}]}", 400,
       "{\"error\":\"invalid json\"}", ""},
      {"rules missing", "PUT", "{}", 400, "{\"error\":\"invalid json\"}", ""},
      {"rule key twice", "PUT",
       "{\"rules\":[{\"cidr\":\"10.0.0.0/8\",\"allow\":true,\"allow\":false}]}", 400,
       "{\"error\":\"invalid json\"}", ""},
      {"refused puts changed nothing", "GET", "", 200,
       "{\"rules\":[{\"cidr\":\"10.1.0.0/16\",\"allow\":false}]}", ""},
      {"array forms, order kept", "PUT",
       "[[[\"192.168.0.0/+24\",true],{\"cidr\":\"0.0.0.0/0\",\"allow\":false,\"note\":1}]]", 200,
       "{\"status\":\"updated\"}", "acl_set\t127.0.0.1\t" + kKey1},
      {"listed in order", "GET", "", 200,
       "{\"rules\":[{\"cidr\":\"192.168.0.0/24\",\"allow\":true},{\"cidr\":\"0.0.0.0/0\","
       "\"allow\":false}]}",
       ""},
      {"both families, each masked", "PUT",
       "{\"rules\":[{\"cidr\":\"fd00:66::a08:3/128\",\"allow\":false},{\"cidr\":\"10.8.0.3/"
       "32\",\"allow\":false},{\"cidr\":\"fd00:66::77/64\",\"allow\":true},{\"cidr\":\"::/"
       "0\",\"allow\":false}]}",
       200, "{\"status\":\"updated\"}", "acl_set\t127.0.0.1\t" + kKey1},
      {"IPv4 rules listed first, then IPv6, each family in order", "GET", "", 200,
       "{\"rules\":[{\"cidr\":\"10.8.0.3/32\",\"allow\":false},{\"cidr\":\"fd00:66::a08:3/"
       "128\",\"allow\":false},{\"cidr\":\"fd00:66::/64\",\"allow\":true},{\"cidr\":\"::/"
       "0\",\"allow\":false}]}",
       ""},
      {"IPv4 only: the IPv6 list is replaced too", "PUT",
       "{\"rules\":[{\"cidr\":\"10.0.0.0/8\",\"allow\":true}]}", 200, "{\"status\":\"updated\"}",
       "acl_set\t127.0.0.1\t" + kKey1},
      {"only the IPv4 rule left", "GET", "", 200,
       "{\"rules\":[{\"cidr\":\"10.0.0.0/8\",\"allow\":true}]}", ""},
      {"IPv6 again before the clearing", "PUT", "{\"rules\":[{\"cidr\":\"::/0\",\"allow\":false}]}",
       200, "{\"status\":\"updated\"}", "acl_set\t127.0.0.1\t" + kKey1},
      {"empty list", "PUT", "{\"rules\":[]}", 200, "{\"status\":\"updated\"}",
       "acl_set\t127.0.0.1\t" + kKey1},
      {"empty listed", "GET", "", 200, "{\"rules\":[]}", ""},
      {"patch", "PATCH", "", 405, "{\"error\":\"method not allowed\"}", ""},
      {"post", "POST", "{\"rules\":[]}", 405, "{\"error\":\"method not allowed\"}", ""},
      {"lower-case get", "get", "", 405, "{\"error\":\"method not allowed\"}", ""},
      {"a rule per family", "PUT",
       "{\"rules\":[{\"cidr\":\"10.0.0.0/8\",\"allow\":true},{\"cidr\":\"::/0\",\"allow\":true}]}",
       200, "{\"status\":\"updated\"}", "acl_set\t127.0.0.1\t" + kKey1},
      {"cleared", "DELETE", "", 200, "{\"status\":\"cleared\"}",
       "acl_cleared\t127.0.0.1\t" + kKey1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Emptied before the request, so the comparison below sees the events of this step alone.
    node.clear_audit();
    Reply r = node.call(s.method, path, s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.want);
    // A step without an audit line expects an empty list, which proves that reads and refused
    // requests record nothing.
    EXPECT_EQ(node.audit_events(),
              s.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.audit});
  }
  // The step before the DELETE stored a rule in both families, so both removals are really tested.
  // The store is asked directly because a GET answers the same empty list for a peer without an
  // entry and for one whose list was set to empty.
  EXPECT_FALSE(node.acl->rules_v4.get(kKey1));
  EXPECT_FALSE(node.acl->rules_v6.get(kKey1));
}

TEST(Acl, StoredRulesDecideForTheDataPlane) {
  TestNode node;
  // No peer with this key was added to the node; rules are stored under the key text alone.
  ASSERT_EQ(node.call("PUT", "/api/v1/peers/anykey/acl",
                      "{\"rules\":[{\"cidr\":\"10.8.0.3/32\",\"allow\":false},"
                      "{\"cidr\":\"10.8.0.0/24\",\"allow\":true},{\"cidr\":\"0.0.0.0/"
                      "0\",\"allow\":false}]}")
                .status,
            200);
  struct Case {
    // The address as a number with the first octet highest: 0x0A080003 is 10.8.0.3.
    uint32_t dst;
    bool want;
  };
  for (const Case& c : {Case{0x0A080003, false}, Case{0x0A080004, true}, Case{0x08080808, false}}) {
    SCOPED_TRACE(c.dst);
    EXPECT_EQ(node.acl->allows_v4("anykey", c.dst), c.want);
  }
  // The key has rules for IPv4 but none for IPv6, and a family without rules allows its traffic.
  EXPECT_TRUE(node.acl->allows_v6("anykey", *peer::parse_v6_address("fd00::1")))
      << "IPv4 rules do not decide IPv6 traffic";
  ASSERT_EQ(node.call("PUT", "/api/v1/peers/anykey/acl",
                      "{\"rules\":[{\"cidr\":\"fd00:66::a08:3/128\",\"allow\":false},"
                      "{\"cidr\":\"fd00:66::/64\",\"allow\":true},{\"cidr\":\"::/"
                      "0\",\"allow\":false}]}")
                .status,
            200);
  struct Case6 {
    std::string_view dst;
    bool want;
  };
  // The same pattern in IPv6: the exact host is denied, its neighbour is allowed by the /64, and
  // fd00:67::1 lies outside that /64 and reaches the ::/0 deny.
  for (const Case6& c : {Case6{"fd00:66::a08:3", false}, Case6{"fd00:66::a08:4", true},
                         Case6{"fd00:67::1", false}}) {
    SCOPED_TRACE(c.dst);
    EXPECT_EQ(node.acl->allows_v6("anykey", *peer::parse_v6_address(c.dst)), c.want);
  }
  // A device is refused before the handler runs.
  TokenMinter mint;
  // Signed with the administrator token and far from expiry, so the token itself is accepted and
  // the refusal comes from the caller's role.
  std::string dev = mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"d\"}", kAdmin);
  EXPECT_EQ(node.call("GET", "/api/v1/peers/anykey/acl", "", dev).body,
            "{\"error\":\"admin only\"}");
}

TEST(DnsRecords, Selection) {
  NodeOptions o;
  o.mesh = true;
  TestNode node(o);
  // With the mesh on and no peers the view exists and is empty, unlike the 404 of the plain node
  // below.
  EXPECT_EQ(node.call("GET", "/api/v1/dns/records").body, "{\"records\":[]}");
  // The quote in the name is escaped in the request and has to be escaped again in the record
  // list.
  ASSERT_EQ(node.call("POST", "/api/v1/join",
                      "{\"public_key\":\"" + kKey1 + "\",\"name\":\"lap\\\"top\"}")
                .status,
            200);
  // Joins without sending a name, so it must not appear among the records.
  ASSERT_EQ(node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey2 + "\"}").status, 200);
  ASSERT_EQ(
      node.call("POST", "/api/v1/peers", "{\"public_key\":\"" + kKey3 + "\",\"allowed_ips\":[]}")
          .status,
      201);
  // The name is set directly in the table, so the missing address is the one thing that keeps this
  // peer out of the list.
  node.table->get(kKey3)->name.with([](std::string& n) { n = "no-address"; });
  EXPECT_EQ(node.call("GET", "/api/v1/dns/records").body,
            "{\"records\":[{\"hostname\":\"lap\\\"top\",\"ip\":\"10.8.0.2\"}]}");
  // Default options leave the mesh off, and the resource then does not exist.
  TestNode plain;
  EXPECT_EQ(plain.call("GET", "/api/v1/dns/records").status, 404);
}

}  // namespace
}  // namespace vpn::control
