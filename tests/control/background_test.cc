// The control server's background steps with injected time: peer expiry, administrator-token
// rotation with its token file, and the peer-limit refresh against a stand-in account service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "control/expiry.h"
#include "control/token_rotation.h"
#include "fake_service.h"
#include "node_fixture.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

// An audit file line "<unix seconds>\t<rest>": digits, a tab, then exactly `rest`.
bool is_audit_line(const std::string& line, std::string_view rest) {
  size_t tab = line.find('\t');
  // Refuses a line without a tab and one with nothing before it. In "1700000000\tpeer_expired..."
  // the tab is at index 10.
  if (tab == 0 || tab == std::string::npos) return false;
  for (size_t i = 0; i < tab; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  // The callers pass a whole file and a rest that ends in a newline, so a second event in the file
  // makes the comparison fail.
  return std::string_view(line).substr(tab + 1) == rest;
}

// Accepts exactly 32 characters of the URL-safe base64 alphabet, without padding.
bool is_url_token(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}


using namespace vpn::testing;

constexpr uint64_t kT0 = 1700000000;

// A ttl or expires_at of 0 switches that rule off; with both at 0 the peer stays.
struct ExpiryCase {
  std::string_view name;
  uint64_t ttl;
  uint64_t expires_at;
  uint64_t joined_at;
  uint64_t now;
  bool removed;
};

// The two rules have different edges. Token expiry removes at the moment itself (now equal to
// expires_at), while the ttl removes only past it: an age of 3600 stays and 3601 goes. Either rule
// alone is enough, as in the last row, where the peer is 5 seconds old. A join time in the future
// must not count as old, though the unsigned difference now - joined_at would wrap to a huge age.
TEST(Expiry, Selection) {
  const ExpiryCase cases[] = {
      {"token expiry not reached", 0, kT0 + 60, kT0, kT0 + 59, false},
      {"token expiry reached", 0, kT0 + 60, kT0, kT0 + 60, true},
      {"no owner, no ttl", 0, 0, 0, kT0, false},
      {"ttl: exactly 3600 s old", 3600, 0, kT0, kT0 + 3600, false},
      {"ttl: 3601 s old", 3600, 0, kT0, kT0 + 3601, true},
      {"ttl: joined in the future", 3600, 0, kT0 + 10000, kT0, false},
      {"ttl and token, token first", 3600, kT0 + 5, kT0, kT0 + 5, true},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto table = std::make_shared<peer::PeerTable>();
    auto acl = std::make_shared<wireguard::AclStore>();
    auto audit = std::make_shared<AuditLog>(dir.file("audit.log"));
    crypto::SecretKey priv;
    crypto::Bytes32 k1, k2;
    // 32 bytes of 1 and 32 bytes of 2 are the raw forms of kKey1 and kKey2, by which the peers are
    // looked up below.
    k1.fill(1);
    k2.fill(2);
    // The route gives lookup_v4 something to find, so the check after removal shows that the
    // address was released too.
    table->add_peer(priv, k1, {peer::make_v4_route(*peer::parse_v4_cidr("10.8.0.2/32"))}, {},
                    std::nullopt, 25);
    table->add_peer(priv, k2, {}, {}, std::nullopt, 0);  // a bystander: no owner, joined now
    auto e = table->get(kKey1);
    e->joined_at = c.joined_at;
    e->owner.with([&](peer::Owner& o) { o = {"dev", c.expires_at}; });
    e->name.with([](std::string& n) { n = "laptop"; });
    // Joined at the scan time, so its age is 0 and the ttl cannot take it.
    table->get(kKey2)->joined_at = c.now;
    // Empty lists are enough to create an entry in both families. Rules are kept by public key, so
    // entries left behind would apply to a later peer with the same key.
    acl->rules_v4.insert(kKey1, {});
    acl->rules_v6.insert(kKey1, {});

    PeerExpiry expiry(table, acl, c.ttl, audit);
    auto names = expiry.run_once(c.now);
    EXPECT_EQ(bool(table->get(kKey1)), !c.removed);
    EXPECT_TRUE(table->get(kKey2));
    EXPECT_EQ(bool(acl->rules_v4.get(kKey1)), !c.removed);
    EXPECT_EQ(bool(acl->rules_v6.get(kKey1)), !c.removed);
    if (c.removed) {
      EXPECT_EQ(names, std::vector<std::string>{"laptop"});
      EXPECT_FALSE(table->lookup_v4(0x0A080002));
      EXPECT_TRUE(is_audit_line(read_file(dir.file("audit.log")), "peer_expired\t-\tlaptop\n"))
          << read_file(dir.file("audit.log"));
    } else {
      EXPECT_TRUE(names.empty());
      // A scan that removes nothing writes no event.
      EXPECT_EQ(read_file(dir.file("audit.log")), "");
    }
  }
}

TEST(Expiry, DeviceTokenExpiryThroughJoin) {
  // A peer joined by a device whose token expires at T carries T and goes at the first scan at or
  // after T.
  TestNode node;
  TokenMinter mint;
  // Based on the real time because the node checks the token when the peer joins; the scans below
  // use injected times.
  const uint64_t exp = unix_now() + 3600;
  std::string tok = mint.pyjwt(
      "{\"iss\":\"korvel.net\",\"exp\":" + std::to_string(exp) + ",\"tid\":\"d\"}", kAdmin);
  ASSERT_EQ(
      node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey1 + "\",\"name\":\"n\"}", tok)
          .status,
      200);
  // With a ttl of 0 only the expiry carried over from the token can remove the peer. The audit log
  // may be null.
  PeerExpiry expiry(node.table, node.acl, 0, nullptr);
  // The 60 seconds of leeway in token checks do not apply here: the peer stays at exp - 1 and goes
  // at exp.
  EXPECT_TRUE(expiry.run_once(exp - 1).empty());
  EXPECT_EQ(expiry.run_once(exp), std::vector<std::string>{"n"});
  EXPECT_EQ(node.table->count(), 0u);
}

TEST(TokenRotation, TokenFileAndAuthentication) {
  TempDir dir;
  const std::string file = dir.file("token");
  // Longer than the 32-character token, so leftover bytes would show if the file were overwritten
  // without being cut.
  write_file(file, std::string(100, 'x'));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  TestNode node;
  // Given the node's own token object, so a rotation takes effect in its request checks without a
  // restart.
  TokenRotation rotation(node.ctx().auth.auth_token, file,
                         std::make_shared<AuditLog>(dir.file("audit.log")));
  const std::string token = rotation.run_once();
  EXPECT_TRUE(is_url_token(token)) << token;
  EXPECT_EQ(read_file(file), token);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(is_audit_line(read_file(dir.file("audit.log")), "token_rotated\t-\t\n"));
  // The audit log records that a rotation happened but must not contain the new token.
  EXPECT_EQ(read_file(dir.file("audit.log")).find(token), std::string::npos);
  // The old token is refused, the new one is the administrator.
  EXPECT_EQ(node.call("GET", "/api/v1/metrics", "", kAdmin).status, 401);
  EXPECT_EQ(node.call("GET", "/api/v1/metrics", "", token).status, 200);
  EXPECT_NE(rotation.run_once(), token);
}

TEST(TokenRotation, FileInMissingDirectory) {
  TempDir dir;
  auto shared = std::make_shared<SharedAuthToken>("old");
  const std::string file = dir.file("missing/token");
  TokenRotation rotation(shared, file, nullptr);
  ::testing::internal::CaptureStderr();
  const std::string token = rotation.run_once();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vpn-control] token file " + file + " write failed: No such file or directory\n");
  EXPECT_EQ(shared->get(), token);  // in force regardless
}

// An answer counts only if it has status 200 and is one JSON object whose max_peers is a plain
// non-negative integer. Zero is a valid limit, while 1e1 is refused although it equals ten.
// Anything else gives the fallback of 250.
TEST(PeerLimit, Answers) {
  using http::Response;
  struct Case {
    std::string_view name;
    Result<Response> answer;
    uint64_t want;
  };
  const Case cases[] = {
      {"number", Response{200, "{\"max_peers\":10}"}, 10},
      {"zero", Response{200, " {\"max_peers\":0} \n"}, 0},
      {"other members", Response{200, "{\"a\":[1],\"max_peers\":7,\"b\":null}"}, 7},
      {"status 500", Response{500, "{\"max_peers\":10}"}, 250},
      {"status 201", Response{201, "{\"max_peers\":10}"}, 250},
      {"string", Response{200, "{\"max_peers\":\"10\"}"}, 250},
      {"negative", Response{200, "{\"max_peers\":-1}"}, 250},
      {"fraction", Response{200, "{\"max_peers\":1.5}"}, 250},
      {"exponent", Response{200, "{\"max_peers\":1e1}"}, 250},
      {"missing", Response{200, "{\"limit\":10}"}, 250},
      {"not an object", Response{200, "[10]"}, 250},
      {"trailing text", Response{200, "{\"max_peers\":10} x"}, 250},
      {"transport error", Error{"connect: Connection refused"}, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limit = std::make_shared<std::atomic<uint64_t>>(250);
    // The last argument replaces the HTTP call, so the rows need no service and can return a
    // transport error directly.
    PeerLimitRefresh refresh("http://x", "s", limit, 250,
                             [&](const std::string&) { return c.answer; });
    EXPECT_EQ(refresh.run_once(), c.want);
    EXPECT_EQ(limit->load(), c.want);
  }
}

TEST(PeerLimit, UrlAndMessages) {
  auto limit = std::make_shared<std::atomic<uint64_t>>(250);
  std::vector<std::string> urls;
  http::Response next{200, "{\"max_peers\":10}"};
  PeerLimitRefresh refresh("https://acct.example//", "srv/1 x", limit, 250,
                           [&](const std::string& url) -> Result<http::Response> {
                             // Both urls and next are captured by reference, so the test changes
                             // the coming answer by assigning next.
                             urls.push_back(url);
                             return next;
                           });
  EXPECT_EQ(refresh.url(), "https://acct.example/api/vpn/servers/srv/1 x/limit");
  ::testing::internal::CaptureStderr();
  refresh.run_once();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vpn-control] max_peers updated: 250 -> 10\n");
  ::testing::internal::CaptureStderr();
  refresh.run_once();  // the same answer: no message
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A failure goes back to the initial 250 and does not keep the last good value of 10.
  next = {500, ""};
  ::testing::internal::CaptureStderr();
  refresh.run_once();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vpn-control] max_peers updated: 10 -> 250\n");
  // The run with the unchanged answer was silent but still asked the service.
  EXPECT_EQ(urls.size(), 3u);
}

TEST(PeerLimit, BillingBackedLimitEnforcedByJoin) {
  TempDir dir;
  FakeService account(dir, "limit", http_answer("200 OK", "{\"max_peers\":1}"));
  NodeOptions o;
  o.max_peers = 250;
  TestNode node(o);
  // Without a fetch function the refresh makes a real HTTP request. It writes to the node's own
  // limit, which is how the joins below come to see it.
  PeerLimitRefresh refresh(account.url() + "/", "srv-1", node.ctx().max_peers, 250);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(refresh.run_once(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vpn-control] max_peers updated: 250 -> 1\n");
  const std::string req = account.last_request();
  EXPECT_TRUE(req.starts_with("GET /api/vpn/servers/srv-1/limit HTTP/1.1\r\n")) << req;
  // The limit is asked for by server id alone, without credentials.
  EXPECT_EQ(req.find("Authorization"), std::string::npos);
  EXPECT_NE(req.find("Content-Length: 0\r\n\r\n"), std::string::npos);

  // Takes the one place there is; the next key is then refused both by join and by adding a peer
  // directly.
  ASSERT_EQ(node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey1 + "\"}").status, 200);
  EXPECT_EQ(node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey2 + "\"}").body,
            "{\"error\":\"max peers reached\"}");
  EXPECT_EQ(
      node.call("POST", "/api/v1/peers", "{\"public_key\":\"" + kKey2 + "\",\"allowed_ips\":[]}")
          .status,
      403);
  // The service goes away: back to the initial limit, and joins are admitted again.
  account.answer(http_answer("503 Service Unavailable", ""));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(refresh.run_once(), 250u);
  (void)::testing::internal::GetCapturedStderr();
  // The same key that was refused at the limit of 1 is admitted, with no change to the node but
  // the restored limit.
  EXPECT_EQ(node.call("POST", "/api/v1/join", "{\"public_key\":\"" + kKey2 + "\"}").status, 200);
}

}  // namespace
}  // namespace vpn::control
