// The control server over raw loopback sockets and curl: byte-exact framing, every fixed answer,
// limits at and past their edges, the rate limiter, the client address, CORS, audit lines, and
// the route table with its ownership rule.
#include <gtest/gtest.h>

#include "../common/test_support.h"
#include "server_fixture.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

using vpn::testing::exchange;
using vpn::testing::framed;
using vpn::testing::ServerOptions;
using vpn::testing::TestServer;

// Carries the default auth_token of ServerOptions, so a request with this line counts as admin. It
// is 36 bytes long with its line end, which the header size cases subtract.
const std::string kAuth = "Authorization: Bearer admin-secret\r\n";

// Builds count lines of exactly each_len bytes, line end included. "X-0: " takes 5 bytes, so a
// 50-byte line gets 43 letters and 2 bytes of line end. each_len must be at least the name plus 2,
// or the unsigned subtraction wraps and the string constructor throws.
std::string header_lines(size_t count, size_t each_len) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "X-" + std::to_string(i) + ": ";
    out += name + std::string(each_len - name.size() - 2, 'v') + "\r\n";
  }
  return out;
}

std::string echo_body(const std::string& route, const std::string& method, const std::string& key,
                      const std::string& who, const std::string& body = "") {
  return "route=" + route + " method=" + method + " key=" + key + " client=127.0.0.1 who=" + who +
         " body=" + std::to_string(body.size()) + ":" + body.substr(0, 32);
}

// Runs every request against a server without an allowed origin and one with it, so the error
// answers are also checked for the CORS lines.
TEST(ControlServer, FixedAnswersByteExact) {
  for (std::optional<std::string> origin : {std::optional<std::string>(),
                                            std::optional<std::string>("https://dash.example")}) {
    SCOPED_TRACE(origin.value_or("no origin"));
    ServerOptions o;
    o.allowed_origin = origin;
    TestServer srv(o);
    const std::string bad = framed("400 Bad Request", "{\"error\":\"bad request\"}", origin);
    // "GET /" is 5 bytes and the newline 1, so 8191 - 6 = 8185 letters make a line of 8191 bytes.
    // That length still reaches routing and gets 404, while one byte more gets 400. A bare newline
    // ends the line, and no HTTP version is needed.
    const std::string line8191 = "GET /" + std::string(8191 - 6, 'a') + "\n";
    const std::string line8192 = "GET /" + std::string(8192 - 6, 'a') + "\n";
    const std::string not_found = framed("404 Not Found", "{\"error\":\"not found\"}", origin);
    const std::string too_many = framed("431 Request Header Fields Too Large",
                                        "{\"error\":\"too many headers\"}", origin);
    const std::string too_large = framed("431 Request Header Fields Too Large",
                                         "{\"error\":\"header too large\"}", origin);
    const std::string unauthorized = framed("401 Unauthorized", "{\"error\":\"unauthorized\"}", origin);
    // 16384 - 36 leaves a filler line of 16348 bytes, so with the auth line the headers total
    // exactly 16384. The closing blank line does not count towards the limit.
    const size_t auth_len = kAuth.size();
    struct Case {
      std::string_view name;
      std::string request;
      std::string want;
    };
    // Which error wins shows the order of the checks. Header limits come before the token, since
    // the 16384-byte line without one gets 431. The token comes before the body size, since length
    // 65537 gets 401 without one and 413 with it. An invalid byte becomes the three-byte U+FFFD,
    // so a 3-byte body is echoed as 5 bytes. The literals are split before "b" because it would
    // otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"nothing sent", "", bad},
        {"empty line", "\r\n", bad},
        {"method alone", "GET\r\n\r\n", bad},
        {"options, no headers", "OPTIONS /whatever HTTP/1.1\r\n", framed("200 OK", "", origin)},
        {"request line 8191", line8191 + kAuth + "\r\n", not_found},
        {"request line 8192", line8192 + kAuth + "\r\n", bad},
        {"64 header lines", "GET /x HTTP/1.1\r\n" + kAuth + header_lines(63, 50) + "\r\n", not_found},
        {"65 header lines", "GET /x HTTP/1.1\r\n" + kAuth + header_lines(64, 50) + "\r\n", too_many},
        {"16384 header bytes",
         "GET /x HTTP/1.1\r\n" + kAuth + header_lines(1, 16384 - auth_len) + "\r\n", not_found},
        {"16385 header bytes",
         "GET /x HTTP/1.1\r\n" + kAuth + header_lines(1, 16385 - auth_len) + "\r\n", too_many},
        {"one 16384-byte line", "GET /x HTTP/1.1\r\n" + header_lines(1, 16384) + "\r\n", too_large},
        {"no token", "GET /api/v1/peers HTTP/1.1\r\n\r\n", unauthorized},
        {"oauth unconfigured", "GET /auth/login HTTP/1.1\r\n\r\n",
         framed("404 Not Found", "{\"error\":\"oauth not configured\"}", origin)},
        {"body 65537 unauthenticated", "POST /api/v1/join HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
         unauthorized},
        {"body 65537", "POST /api/v1/join HTTP/1.1\r\n" + kAuth + "Content-Length: 65537\r\n\r\n",
         framed("413 Payload Too Large", "{\"error\":\"body too large\"}", origin)},
        {"body 65536",
         "POST /api/v1/join HTTP/1.1\r\n" + kAuth + "Content-Length: 65536\r\n\r\n" +
             std::string(65536, 'b'),
         framed("200 OK", echo_body("join", "POST", "", "admin", std::string(65536, 'b')), origin)},
        {"length abc reads no body",
         "POST /api/v1/join HTTP/1.1\r\n" + kAuth + "Content-Length: abc\r\n\r\n",
         framed("200 OK", echo_body("join", "POST", "", "admin"), origin)},
        {"length -5 reads no body",
         "POST /api/v1/join HTTP/1.1\r\n" + kAuth + "Content-Length: -5\r\n\r\n",
         framed("200 OK", echo_body("join", "POST", "", "admin"), origin)},
        {"short body", "POST /api/v1/join HTTP/1.1\r\n" + kAuth + "Content-Length: 10\r\n\r\nabc",
         std::string(kInternalErrorResponse)},
        {"invalid utf8 body replaced",
         "POST /api/v1/join HTTP/1.1\r\n" + kAuth + "Content-Length: 3\r\n\r\na\xff" "b",
         framed("200 OK", echo_body("join", "POST", "", "admin", "a\xEF\xBF\xBD" "b"), origin)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // "nothing sent" and "short body" close their sending side so the server sees the end.
      vpn::UniqueFd fd = vpn::testing::connect_loopback(srv.port());
      ASSERT_TRUE(fd);
      vpn::testing::send_all(fd.get(), c.request);
      ::shutdown(fd.get(), SHUT_WR);
      EXPECT_EQ(vpn::testing::recv_all(fd.get()), c.want);
    }
    // Comparing a response with one of these constants cannot notice an edit to the constant
    // itself, so the sizes are pinned here. Neither goes through framed(): the short body case
    // expects the same bytes with and without an origin.
    EXPECT_EQ(kInternalErrorResponse.size(), 57u);
    EXPECT_EQ(kBusyResponse.size(), 74u);
  }
}

TEST(ControlServer, AuthFailureIsAudited) {
  // Capture starts once the server is up, so its startup output is left out. The event must be
  // written by the time exchange() returns, as nothing here waits for it.
  TestServer srv;
  ::testing::internal::CaptureStderr();
  exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string detail = "path=/api/v1/peers reason=invalid device token";
  // One event goes out in two layouts: key=value pairs on stderr and tab-separated fields in the
  // audit file.
  EXPECT_NE(err.find("event=auth_failed ip=127.0.0.1 " + detail + "\n"), std::string::npos) << err;
  EXPECT_NE(srv.audit().find("\tauth_failed\t127.0.0.1\t" + detail + "\n"), std::string::npos);
}

TEST(ControlServer, DeviceTokenRefusalReasonsInAudit) {
  TestServer srv;
  // The "sid" claim is compared with this id: "srv-1" passes and "srv-2" is refused.
  srv.ctx().auth.server_id = "srv-1";
  vpn::testing::TokenMinter mint;
  // Device tokens are signed with the server's own auth token. "exp" is in seconds since the
  // epoch, so 4102444800 falls in the year 2100 and 1000 in 1970.
  const std::string good = mint.pyjwt(
      "{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"dev-9\",\"sid\":\"srv-1\"}",
      "admin-secret");
  const std::string other = mint.pyjwt(
      "{\"iss\":\"korvel.net\",\"exp\":4102444800,\"sid\":\"srv-2\"}", "admin-secret");
  const std::string expired = mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":1000}", "admin-secret");
  struct Case {
    std::string_view name;
    std::string header;
    std::string want_reason;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", "Authorization: Bearer " + good + "\r\n", ""},
      {"no header", "", "missing bearer token"},
      {"basic scheme", "Authorization: Basic " + good + "\r\n", "missing bearer token"},
      {"expired", "Authorization: Bearer " + expired + "\r\n", "invalid device token"},
      {"another server", "Authorization: Bearer " + other + "\r\n", "token issued for another server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resp = exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\n" + c.header + "\r\n");
    // A refused client sees the same 401 whatever the cause; the reason appears in the audit file.
    if (c.want_reason.empty()) {
      EXPECT_EQ(resp, framed("200 OK", echo_body("peers", "GET", "", "device:dev-9")));
    } else {
      EXPECT_EQ(resp, framed("401 Unauthorized", "{\"error\":\"unauthorized\"}"));
      EXPECT_NE(srv.audit().find("\tauth_failed\t127.0.0.1\tpath=/api/v1/peers reason=" +
                                 c.want_reason + "\n"),
                std::string::npos);
    }
  }
  // The token accepted in the first case is refused after this change, so the auth token is looked
  // up per request and not just once at start.
  srv.ctx().auth.auth_token->set("");
  exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\nAuthorization: Bearer " + good + "\r\n\r\n");
  EXPECT_NE(srv.audit().find("reason=control auth token not configured\n"), std::string::npos);
}

// A signed payload nested 6,000 levels deep is parsed on a connection thread's small stack.
TEST(ControlServer, DeeplyNestedTokenOnConnectionThread) {
  TestServer srv;
  vpn::testing::TokenMinter mint;
  // The 12,000 brackets become 16,000 base64url characters, so header and signature take the token
  // past 16,000 while the whole line stays under the 16,384-byte limit. A 401 instead of a 431
  // shows that the token got past the header checks.
  std::string token = mint.raw("{\"alg\":\"HS256\"}", std::string(6000, '[') + std::string(6000, ']'),
                               "admin-secret");
  ASSERT_GT(token.size(), 16000u);
  EXPECT_EQ(exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\nAuthorization: Bearer " + token +
                                     "\r\n\r\n"),
            framed("401 Unauthorized", "{\"error\":\"unauthorized\"}"));
}

// Billing refusals reach the audit log as the request's reason; the cache keeps a second request
// away from the account service.
TEST(ControlServer, BillingReasonsInAudit) {
  vpn::testing::TempDir dir;
  vpn::testing::write_file(dir.file("status"), "200");
  std::string port_file = dir.file("port");
  vpn::testing::Child fake({vpn::testing::kPython,
                            std::string(VPN_SOURCE_DIR) + "/tests/tools/fake_http_server.py",
                            "--port-file", port_file, "--status-file", dir.file("status"),
                            "--count", dir.file("count")});
  // The port file signals that the fake service has its port; the URL below is built from its
  // content.
  ASSERT_TRUE(vpn::testing::wait_until([&] { return std::filesystem::exists(port_file); }));
  // An empty count reads as zero, because stoi throws on an empty string.
  auto requests = [&] {
    std::string n = vpn::testing::read_file(dir.file("count"));
    return n.empty() ? 0 : std::stoi(n);
  };

  // Declared after the fake service and so destroyed first: the server's connections end while the
  // service can still answer them.
  TestServer srv;
  srv.ctx().auth.billing = std::make_shared<BillingVerifier>(
      "http://127.0.0.1:" + vpn::testing::read_file(port_file), std::chrono::seconds(60));
  vpn::testing::TokenMinter mint;
  auto get = [&](const std::string& token) {
    return exchange(srv.port(),
                    "GET /api/v1/peers HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  };
  const std::string paid =
      mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"paid\"}", "admin-secret");
  EXPECT_EQ(get(paid), framed("200 OK", echo_body("peers", "GET", "", "device:paid")));
  EXPECT_EQ(get(paid), framed("200 OK", echo_body("peers", "GET", "", "device:paid")));
  EXPECT_EQ(requests(), 1);

  struct Case {
    std::string status;
    std::string reason;
  };
  const Case cases[] = {{"401", "token revoked or expired"},
                        {"402", "subscription inactive"},
                        {"403", "billing status 403"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    vpn::testing::write_file(dir.file("status"), c.status);
    // A tid made from the status, such as "t402", gives each case its own token, so no cached
    // answer from an earlier case can be used.
    std::string token = mint.pyjwt(
        "{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"t" + c.status + "\"}", "admin-secret");
    EXPECT_EQ(get(token), framed("401 Unauthorized", "{\"error\":\"unauthorized\"}"));
    EXPECT_NE(srv.audit().find("\tauth_failed\t127.0.0.1\tpath=/api/v1/peers reason=" + c.reason +
                               "\n"),
              std::string::npos);
  }
  // One lookup for the "paid" token and one for each of the three refused tokens: 1 + 3 = 4.
  EXPECT_EQ(requests(), 4);
}

TEST(ControlServer, RateLimit) {
  ServerOptions o;
  // Requests 1 and 2 pass, and 3 and 4 get 429, as long as all four fall in one window.
  o.rate_limit = 2;
  TestServer srv(o);
  const std::string req = "GET /api/v1/peers HTTP/1.1\r\n" + kAuth + "\r\n";
  EXPECT_TRUE(exchange(srv.port(), req).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(exchange(srv.port(), req).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(exchange(srv.port(), req),
            framed("429 Too Many Requests", "{\"error\":\"rate limit exceeded\"}"));
  EXPECT_EQ(exchange(srv.port(), req).substr(0, 12), "HTTP/1.1 429");
  // Another client address (named by a loopback proxy) has its own window.
  EXPECT_TRUE(exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\nX-Forwarded-For: 192.0.2.7\r\n" +
                                       kAuth + "\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  std::string audit = srv.audit();
  EXPECT_NE(audit.find("\trate_limited\t127.0.0.1\t/api/v1/peers\n"), std::string::npos);
  // The preflight is answered before the limiter.
  EXPECT_EQ(exchange(srv.port(), "OPTIONS /api/v1/peers HTTP/1.1\r\n\r\n"), framed("200 OK", ""));
}

TEST(ControlServer, ClientAddressFromLoopbackProxy) {
  TestServer srv;
  struct Case {
    std::string_view name;
    std::string headers;
    std::string want_client;
  };
  const Case cases[] = {
      {"list", "X-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n", "203.0.113.9"},
      {"skip unparsable", "X-Forwarded-For: nope\r\nx-forwarded-for: 198.51.100.2\r\n",
       "198.51.100.2"},
      {"none", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resp = exchange(srv.port(), "GET /api/v1/geo HTTP/1.1\r\n" + c.headers + kAuth + "\r\n");
    EXPECT_NE(resp.find(" client=" + c.want_client + " "), std::string::npos) << resp;
  }
}

TEST(ControlServer, MappedLoopbackIsNotTrusted) {
  ServerOptions o;
  // An IPv6 wildcard listener that also takes IPv4 connections, whose clients then appear as
  // mapped addresses. If it took IPv6 only, the connect below would fail.
  o.listen = "[::]:0";
  TestServer srv(o);
  vpn::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(srv.port());
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  vpn::testing::send_all(fd.get(), "GET /api/v1/geo HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\n" +
                                       kAuth + "\r\n");
  std::string resp = vpn::testing::recv_all(fd.get());
  EXPECT_NE(resp.find(" client=::ffff:127.0.0.1 "), std::string::npos) << resp;
}

TEST(ControlServer, ConnectionLimitZeroCountsAsOne) {
  ServerOptions o;
  o.max_connections = 0;
  o.allowed_origin = "https://dash.example";  // the fixed 503 carries no CORS lines regardless
  TestServer srv(o);
  vpn::UniqueFd first = vpn::testing::connect_loopback(srv.port());
  // A connect can succeed before the server has accepted the connection. Without this wait the
  // second request could take the only slot and get a normal answer.
  ASSERT_TRUE(vpn::testing::wait_until([&] { return srv.server().live_connections() == 1; }));
  EXPECT_EQ(exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\n" + kAuth + "\r\n"),
            std::string(kBusyResponse));
  // Ends the idle connection, so its thread sees the end of input and the live count can fall to
  // the zero that the fixture's destructor waits for.
  first.reset();
}

TEST(ControlServer, RouteTable) {
  ServerOptions o;
  o.max_peers = 3;
  o.peers = {{"abc+def=", "dev-1"}, {"k2", "dev-2"}, {"adm", ""}};
  TestServer srv(o);
  vpn::testing::TokenMinter mint;
  const std::string dev1 =
      mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800,\"tid\":\"dev-1\"}", "admin-secret");
  const std::string anon = mint.pyjwt("{\"iss\":\"korvel.net\",\"exp\":4102444800}", "admin-secret");
  const std::string D = "Authorization: Bearer " + dev1 + "\r\n";
  const std::string E = "Authorization: Bearer " + anon + "\r\n";
  const std::string nf = framed("404 Not Found", "{\"error\":\"not found\"}");
  const std::string admin_only = framed("403 Forbidden", "{\"error\":\"admin only\"}");
  auto ok = [](const std::string& body) { return framed("200 OK", body); };
  struct Case {
    std::string_view name;
    bool mesh;
    std::string method;
    std::string path;
    std::string auth;
    std::string want;
  };
  const Case cases[] = {
      {"peers list, device", false, "GET", "/api/v1/peers", D,
       ok(echo_body("peers", "GET", "", "device:dev-1"))},
      {"trailing slash", false, "GET", "/api/v1/peers/", kAuth, nf},
      {"query string", false, "GET", "/api/v1/peers?x=1", kAuth, nf},
      {"put peers", false, "PUT", "/api/v1/peers", kAuth, nf},
      {"lower-case method", false, "get", "/api/v1/peers", kAuth, nf},
      {"metrics by device", false, "GET", "/api/v1/metrics", D, admin_only},
      {"stun by admin", false, "GET", "/api/v1/stun", kAuth, ok(echo_body("stun", "GET", "", "admin"))},
      {"topology by device", false, "GET", "/api/v1/topology", D, admin_only},
      {"mesh peers, mesh off", false, "GET", "/api/v1/mesh/peers", kAuth, nf},
      {"mesh peers, mesh on", true, "GET", "/api/v1/mesh/peers", D,
       ok(echo_body("mesh_peers", "GET", "", "device:dev-1"))},
      {"dns records, mesh off", false, "GET", "/api/v1/dns/records", kAuth, nf},
      {"join by device", false, "POST", "/api/v1/join", D, ok(echo_body("join", "POST", "", "device:dev-1"))},
      {"rekey by device", false, "POST", "/api/v1/rekey", D, ok(echo_body("rekey", "POST", "", "device:dev-1"))},
      {"add peer by device", false, "POST", "/api/v1/peers", D, admin_only},
      {"acl with empty key segment", false, "POST", "/api/v1/peers/acl", kAuth, nf},
      {"endpoint with nothing between", true, "POST", "/api/v1/peers/endpoint", kAuth, nf},
      {"endpoint, mesh off", false, "POST", "/api/v1/peers/abc%2Bdef%3D/endpoint", kAuth, nf},
      {"endpoint by owner", true, "POST", "/api/v1/peers/abc%2Bdef%3D/endpoint", D,
       ok(echo_body("endpoint", "POST", "abc+def=", "device:dev-1"))},
      {"endpoint by other device", true, "POST", "/api/v1/peers/k2/endpoint", D,
       framed("403 Forbidden", "{\"error\":\"can only update own endpoint\"}")},
      {"endpoint by device without id", true, "POST", "/api/v1/peers/adm/endpoint", E,
       framed("403 Forbidden", "{\"error\":\"can only update own endpoint\"}")},
      {"acl delete is not removal", false, "DELETE", "/api/v1/peers/x/acl", kAuth,
       ok(echo_body("acl", "DELETE", "x", "admin"))},
      {"acl patch reaches handler", false, "PATCH", "/api/v1/peers/a%2Fb/acl", kAuth,
       ok(echo_body("acl", "PATCH", "a/b", "admin"))},
      {"acl by device", false, "GET", "/api/v1/peers/abc%2Bdef%3D/acl", D, admin_only},
      {"delete with acl inside", false, "DELETE", "/api/v1/peers/x/acl/y", kAuth, nf},
      {"delete of the acl segment alone", false, "DELETE", "/api/v1/peers/acl", kAuth, nf},
      {"remove other's peer", false, "DELETE", "/api/v1/peers/k2", D,
       framed("403 Forbidden", "{\"error\":\"can only remove own peer\"}")},
      {"remove unknown by device", false, "DELETE", "/api/v1/peers/nope", D,
       framed("403 Forbidden", "{\"error\":\"can only remove own peer\"}")},
      {"shutdown by device", false, "POST", "/api/v1/shutdown", D, admin_only},
      {"unknown path", false, "GET", "/api/v2/peers", kAuth, nf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.ctx().mesh = c.mesh;
    EXPECT_EQ(exchange(srv.port(), c.method + " " + c.path + " HTTP/1.1\r\n" + c.auth + "\r\n"),
              c.want);
  }
  srv.ctx().mesh = false;
  EXPECT_NE(srv.audit().find("\tendpoint_forbidden\t127.0.0.1\tk2\n"), std::string::npos);

  // The peer limit: 3 peers, limit 3.
  EXPECT_EQ(exchange(srv.port(), "POST /api/v1/peers HTTP/1.1\r\n" + kAuth + "\r\n"),
            framed("403 Forbidden", "{\"error\":\"max peers reached\"}"));
  EXPECT_NE(srv.audit().find("\tmax_peers_reached\t127.0.0.1\t\n"), std::string::npos);
  srv.ctx().max_peers->store(4);
  EXPECT_EQ(exchange(srv.port(), "POST /api/v1/peers HTTP/1.1\r\n" + kAuth + "\r\n"),
            ok(echo_body("add_peer", "POST", "", "admin")));

  // Removal by the owner: decoded key removed, undecoded key audited.
  EXPECT_EQ(exchange(srv.port(), "DELETE /api/v1/peers/abc%2Bdef%3D HTTP/1.1\r\n" + D + "\r\n"),
            ok("{\"status\":\"removed\"}"));
  EXPECT_EQ(srv.peers().removed(), std::vector<std::string>{"abc+def="});
  EXPECT_EQ(srv.peers().acl_removed(), std::vector<std::string>{"abc+def="});
  EXPECT_NE(srv.audit().find("\tpeer_removed\t127.0.0.1\tabc%2Bdef%3D\n"), std::string::npos);
  // A plus sign in the path is a space; Admin removing an unknown key still gets 200.
  EXPECT_EQ(exchange(srv.port(), "DELETE /api/v1/peers/abc+def HTTP/1.1\r\n" + kAuth + "\r\n"),
            ok("{\"status\":\"removed\"}"));
  EXPECT_EQ(srv.peers().removed().back(), "abc def");
  // Only a path segment "acl" is the ACL route's: keys that begin with "acl" are removed.
  const std::pair<std::string, std::string> acl_keys[] = {{"aclqNzel%2F4j%3D", "aclqNzel/4j="},
                                                          {"aclx", "aclx"}};
  for (const auto& [raw, key] : acl_keys) {
    EXPECT_EQ(exchange(srv.port(), "DELETE /api/v1/peers/" + raw + " HTTP/1.1\r\n" + kAuth + "\r\n"),
              ok("{\"status\":\"removed\"}"))
        << raw;
    EXPECT_EQ(srv.peers().removed().back(), key);
  }

  // Shutdown: every peer removed, two audit events, then the shutdown thread.
  EXPECT_EQ(exchange(srv.port(), "POST /api/v1/shutdown HTTP/1.1\r\n" + kAuth + "\r\n"),
            ok("{\"status\":\"shutting_down\"}"));
  EXPECT_EQ(srv.peers().count(), 0u);
  EXPECT_EQ(srv.shutdowns(), 1);
  std::string audit = srv.audit();
  size_t req = audit.find("\tshutdown_requested\t127.0.0.1\t\n");
  size_t all = audit.find("\tall_peers_removed\t127.0.0.1\tcount=2\n");
  ASSERT_NE(req, std::string::npos);
  ASSERT_NE(all, std::string::npos);
  EXPECT_LT(req, all);
}

TEST(ControlServer, CurlSeesCorsAndJson) {
  ServerOptions o;
  o.allowed_origin = "https://dash.example";
  TestServer srv(o);
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port());
  std::string out = vpn::testing::run_capture(
      "curl -s -i -H 'Authorization: Bearer admin-secret' " + url + "/api/v1/metrics");
  // With -i curl prints the response head before the body, so its output can be compared with the
  // framed bytes.
  EXPECT_EQ(out, framed("200 OK", echo_body("metrics", "GET", "", "admin"), o.allowed_origin));
  std::string unauthorized = vpn::testing::run_capture("curl -s -i " + url + "/api/v1/metrics");
  EXPECT_EQ(unauthorized,
            framed("401 Unauthorized", "{\"error\":\"unauthorized\"}", o.allowed_origin));
  std::string preflight = vpn::testing::run_capture(
      "curl -s -o /dev/null -w '%{http_code} %header{access-control-allow-origin}' -X OPTIONS " +
      url + "/api/v1/join");
  EXPECT_EQ(preflight, "200 https://dash.example");
  std::string posted = vpn::testing::run_capture(
      "curl -s -H 'Authorization: Bearer admin-secret' --data-binary '{\"public_key\":\"x\"}' " + url +
      "/api/v1/join");
  // Without -i only the body comes back. The JSON is 18 bytes, under the 32-byte cut in echo(), so
  // it appears whole.
  EXPECT_EQ(posted, echo_body("join", "POST", "", "admin", "{\"public_key\":\"x\"}"));
}

TEST(ControlServer, ListenerFallbackAndLines) {
  struct Case {
    std::string_view name;
    std::string listen;
    bool ok;
  };
  const Case cases[] = {
      {"ipv4 any port", "127.0.0.1:0", true},
      {"ipv6 literal", "[::1]:0", true},
      {"name", "localhost:0", true},
      {"no port", "127.0.0.1", false},
      {"bad port", "127.0.0.1:99999", false},
      {"address not on host", "192.0.2.1:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = bind_listener(c.listen);
    EXPECT_EQ(fd.ok(), c.ok) << (fd.ok() ? "" : fd.error_text());
  }
}

}  // namespace
}  // namespace vpn::control
