// HttpClient against stand-in services on loopback: a Python HTTP server (plain and TLS with a CA
// made by openssl at test time) that records the request bytes it receives.
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "../common/test_ca.h"
#include "../common/test_support.h"
#include "http/tls.h"

namespace vpn::http {
namespace {

using vpn::testing::Child;
using vpn::testing::read_file;
using vpn::testing::TempDir;
using vpn::testing::wait_until;
using vpn::testing::write_file;

// VPN_SOURCE_DIR comes from the build, so the script is found whatever directory the test binary
// runs in.
const std::string kFake = std::string(VPN_SOURCE_DIR) + "/tests/tools/fake_http_server.py";

// A fake service process and its port.
struct Fake {
  // The owning pointer makes a Fake movable but not copyable, so one Fake holds each process. A
  // test keeps its Fake in a named variable while it sends requests.
  std::unique_ptr<Child> child;
  uint16_t port = 0;
};

// Starts the script and learns its port through a file: the script gets the path in --port-file,
// and the file's appearance is the signal that the port can be read. The file is called name.port,
// so two fakes started in one directory need different names; otherwise the second wait would be
// satisfied by the first one's file. The checks here use EXPECT because gtest's ASSERT macros only
// work in functions returning void.
Fake start_fake(const TempDir& dir, const std::string& name, std::vector<std::string> extra) {
  std::string port_file = dir.file(name + ".port");
  std::vector<std::string> argv = {vpn::testing::kPython, kFake, "--port-file", port_file};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Fake f;
  f.child = std::make_unique<Child>(argv);
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(port_file); }));
  f.port = static_cast<uint16_t>(std::stoi(read_file(port_file)));
  return f;
}

TEST(ParseUrl, Rules) {
  struct Case {
    std::string_view name;
    std::string_view url;
    bool ok;
    bool tls;
    std::string host;
    uint16_t port;
    std::string path;
    std::string error;
  };
  // A port that can't be used falls back to the scheme's default instead of failing: "abc", an
  // empty port and 99999, which exceeds 65535, all give 443 under https. A leading plus is
  // accepted, so "+81" gives 81, and text from a second colon on is dropped, so "82:9/" gives 82.
  // A colon after the first slash belongs to the path. The scheme is matched case-sensitively, and
  // the fragment stays in the path.
  const Case cases[] = {
      {"https default", "https://host", true, true, "host", 443, "/", ""},
      {"http default", "http://host", true, false, "host", 80, "/", ""},
      {"path query fragment", "https://host/a/b?x=1#f", true, true, "host", 443, "/a/b?x=1#f", ""},
      {"explicit port", "https://host:8443/x", true, true, "host", 8443, "/x", ""},
      {"empty port", "https://host:/x", true, true, "host", 443, "/x", ""},
      {"letters port", "https://host:abc/x", true, true, "host", 443, "/x", ""},
      {"big port", "https://host:99999/x", true, true, "host", 443, "/x", ""},
      {"plus port", "http://host:+81/", true, false, "host", 81, "/", ""},
      {"lone plus", "http://host:+/", true, false, "host", 80, "/", ""},
      {"minus", "http://host:-/", true, false, "host", 80, "/", ""},
      {"second colon", "http://host:82:9/", true, false, "host", 82, "/", ""},
      {"colon in path", "http://host/a:b", true, false, "host", 80, "/a:b", ""},
      {"upper scheme", "HTTPS://host/", false, false, "", 0, "", "url must be http(s)"},
      {"ftp", "ftp://host/", false, false, "", 0, "", "url must be http(s)"},
      {"no host", "https://:443/", false, false, "", 0, "", "url has no host"},
      {"empty", "http://", false, false, "", 0, "", "url has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_url(c.url);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error_text(), c.error);
      // A failed result holds no value, so the field checks below must not be reached for it.
      continue;
    }
    EXPECT_EQ(r->tls, c.tls);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->path, c.path);
  }
}

TEST(ParseResponse, StatusAndBody) {
  struct Case {
    std::string_view name;
    std::string raw;
    bool ok;
    uint16_t status;
    std::string body;
    std::string error;
  };
  // The body is whatever follows the first blank line, with chunk framing left in. The byte 0xff
  // is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD; those literals are split
  // because "\xffb" would be read as one long escape. A missing blank line is reported ahead of a
  // missing status, as the empty input shows. 65536 is one above what a uint16_t status can hold.
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\n\r\nhello", true, 200, "hello", ""},
      {"chunked kept raw",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 200,
       "5\r\nhello\r\n0\r\n\r\n", ""},
      {"plus status", "HTTP/1.1 +402 X\r\n\r\n", true, 402, "", ""},
      {"tabs between words", "HTTP/1.1\t\t503\r\n\r\n", true, 503, "", ""},
      {"invalid utf8 body",
       "HTTP/1.1 200 OK\r\n\r\na\xff"
       "b",
       true, 200,
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, 0, "", "no body"},
      {"nothing", "", false, 0, "", "no body"},
      {"no second word", "HTTP/1.1\r\n\r\n", false, 0, "", "no status"},
      {"letters", "HTTP/1.1 abc\r\n\r\n", false, 0, "", "no status"},
      {"overflow", "HTTP/1.1 65536\r\n\r\n", false, 0, "", "no status"},
      {"lone sign", "HTTP/1.1 + OK\r\n\r\n", false, 0, "", "no status"},
      {"negative", "HTTP/1.1 -200 OK\r\n\r\n", false, 0, "", "no status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_response(c.raw);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error_text(), c.error);
      continue;
    }
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

class HttpClientLive : public ::testing::Test {
 protected:
  // The variable belongs to the whole process. Clearing it on both sides of a test keeps out a
  // value inherited from the shell or set by a TLS test.
  void SetUp() override { ::unsetenv(tls::kExtraCaFileEnv); }
  void TearDown() override { ::unsetenv(tls::kExtraCaFileEnv); }
  // gtest builds a new fixture object for each test, so every test starts with an empty directory
  // and no "rec" file.
  TempDir dir_;
};

TEST_F(HttpClientLive, PlainRequestBytesAndAnswer) {
  write_file(dir_.file("resp"), "HTTP/1.1 201 Created\r\nX-A: b\r\n\r\n{\"ok\":true}");
  Fake fake =
      start_fake(dir_, "plain", {"--response", dir_.file("resp"), "--record", dir_.file("rec")});
  std::string url = "http://127.0.0.1:" + std::to_string(fake.port) + "/api/x?q=1";

  auto get = HttpClient{}.request({.method = "GET", .url = url});
  ASSERT_TRUE(get.ok()) << get.error_text();
  EXPECT_EQ(get->status, 201);
  EXPECT_EQ(get->body, "{\"ok\":true}");
  // The whole request is compared, which fixes header order and spelling. Host carries no port
  // although the URL has one, and a GET without a body still sends Content-Length: 0.
  EXPECT_EQ(read_file(dir_.file("rec")),
            "GET /api/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: korvel-vpn-server/1.5.6\r\n"
            "Accept: application/json\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");

  auto post = HttpClient{}.request({.method = "POST",
                                    .url = url,
                                    .bearer = "tok.en",
                                    .content_type = "application/x-www-form-urlencoded",
                                    .body = "a=1&b=2"});
  ASSERT_TRUE(post.ok()) << post.error_text();
  // The record holds the latest request alone, so the earlier GET is gone. Authorization and
  // Content-Type appear only when set, between Connection and Content-Length, which is 7 for
  // "a=1&b=2".
  EXPECT_EQ(read_file(dir_.file("rec")),
            "POST /api/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: korvel-vpn-server/1.5.6\r\n"
            "Accept: application/json\r\nConnection: close\r\nAuthorization: Bearer tok.en\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2");
}

TEST_F(HttpClientLive, LineBreaksNeverReachTheRequestHead) {
  write_file(dir_.file("resp"), "HTTP/1.1 200 OK\r\n\r\n{}");
  Fake fake =
      start_fake(dir_, "plain", {"--response", dir_.file("resp"), "--record", dir_.file("rec")});
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.port);
  // Named strings, because a Request only borrows its texts: a temporary built inside the table
  // would be destroyed before the loop uses it.
  const std::string root = base + "/", bad_path = base + "/a\nHost: evil";
  // The explicit length keeps the NUL and the "u" after it; without it the string would end at
  // "t".
  const std::string nul_bearer("t\0u", 3);
  struct Case {
    std::string_view name;
    Request request;  // borrows the texts above
  };
  const Case cases[] = {
      {"bearer with CR LF", {.method = "GET", .url = root, .bearer = "t\r\nX-Evil: 1"}},
      {"bearer with a lone LF", {.method = "GET", .url = root, .bearer = "t\nX: 1"}},
      {"content type with CR", {.method = "POST", .url = root, .content_type = "a\rb"}},
      {"path with LF", {.method = "GET", .url = bad_path}},
      {"bearer with NUL", {.method = "GET", .url = root, .bearer = nul_bearer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HttpClient{}.request(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), kLineBreakInRequest);
  }
  // The cases share one server and one record file, so a single check after the loop covers them
  // all: each request was refused before any of it reached the server.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("rec"))) << "nothing was sent";
}

TEST_F(HttpClientLive, ResponseCappedAtOneMebibyte) {
  // 3000000 bytes is well above the cap of 1048576, so the answer must be cut short.
  Fake fake = start_fake(dir_, "big", {"--mode", "big", "--big", "3000000"});
  auto r = HttpClient{}.request(
      {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(fake.port) + "/"});
  ASSERT_TRUE(r.ok()) << r.error_text();
  // The cap counts the response head too. The head is 19 bytes, so 1048557 bytes of body remain,
  // and the cut answer is still a success.
  const size_t head = std::string("HTTP/1.1 200 OK\r\n\r\n").size();
  EXPECT_EQ(r->body.size(), 1048576 - head);
}

TEST_F(HttpClientLive, SilentServerEndsInNoBody) {
  Fake fake = start_fake(dir_, "silent", {"--mode", "silent", "--hold", "8"});
  auto start = std::chrono::steady_clock::now();
  auto r = HttpClient{}.request(
      {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(fake.port) + "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "no body");
  // The limit equals the --hold value given to the server, so passing shows that the client
  // stopped waiting by itself. The caller sees the same "no body" text as for an empty response.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(HttpClientLive, ConnectRefused) {
  const uint16_t port = vpn::testing::closed_loopback_port();
  ASSERT_NE(port, 0);
  auto r =
      HttpClient{}.request({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(r.ok());
  // The prefix names the step that failed and the rest is the system's own error text.
  EXPECT_EQ(r.error_text(), "connect: Connection refused");
}

// A CA and two server certificates (one for localhost and 127.0.0.1, one for another name).
class HttpClientTls : public HttpClientLive {
 protected:
  // Runs once for the suite, so the TLS tests share one CA. The outcome is only stored here, and
  // each test asserts it first, before using the certificate files.
  static void SetUpTestSuite() {
    dir = new TempDir();
    ok = vpn::testing::make_test_certs(
        dir->path(), {{"good", "DNS:localhost,IP:127.0.0.1"}, {"other", "DNS:other.test"}});
  }
  static void TearDownTestSuite() { delete dir; }

  // Two directories are in play: `dir` holds the suite's certificates, `dir_` the files of the
  // running test. The certificate name also names the port file, which lets "good" and "other" run
  // side by side in one test, though they share the response and record files.
  Fake start_tls(const std::string& cert) {
    write_file(dir_.file("resp"), "HTTP/1.1 200 OK\r\n\r\nsecure");
    return start_fake(dir_, cert,
                      {"--response", dir_.file("resp"), "--record", dir_.file("rec"), "--cert",
                       dir->file(cert + ".pem"), "--key", dir->file(cert + ".key")});
  }

  static inline TempDir* dir = nullptr;
  static inline bool ok = false;
};

TEST_F(HttpClientTls, TrustedByExtraCaFile) {
  ASSERT_TRUE(ok);
  Fake fake = start_tls("good");
  ::setenv(tls::kExtraCaFileEnv, dir->file("ca.pem").c_str(), 1);
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r = HttpClient{}.request(
        {.method = "GET", .url = "https://" + host + ":" + std::to_string(fake.port) + "/s"});
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "secure");
    EXPECT_TRUE(
        read_file(dir_.file("rec")).starts_with("GET /s HTTP/1.1\r\nHost: " + host + "\r\n"));
  }
}

TEST_F(HttpClientTls, RefusedCertificates) {
  ASSERT_TRUE(ok);
  Fake good = start_tls("good");
  Fake other = start_tls("other");
  struct Case {
    std::string_view name;
    bool extra_ca;
    uint16_t port;
    std::string host;
    std::string want_prefix;
  };
  // Each row has a single cause of failure. The first has the right name but no CA, the next two
  // trust the CA but reach the certificate for other.test. The last uses a good server and CA with
  // "127.1", a short address form that is refused as a host name. Certificate failures are
  // reported under the "write: " prefix, not "connect: ".
  const Case cases[] = {
      {"untrusted issuer", false, good.port, "localhost", "write: certificate verify failed"},
      {"wrong name", true, other.port, "localhost", "write: certificate verify failed"},
      {"address not in certificate", true, other.port, "127.0.0.1",
       "write: certificate verify failed"},
      {"not a server name", true, good.port, "127.1", "invalid hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared for every row, so a row doesn't depend on the one before it.
    if (c.extra_ca) {
      ::setenv(tls::kExtraCaFileEnv, dir->file("ca.pem").c_str(), 1);
    } else {
      ::unsetenv(tls::kExtraCaFileEnv);
    }
    auto r = HttpClient{}.request(
        {.method = "GET", .url = "https://" + c.host + ":" + std::to_string(c.port) + "/"});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error_text().starts_with(c.want_prefix)) << r.error_text();
  }
}

TEST_F(HttpClientTls, MissingExtraCaFileIsTlsError) {
  ASSERT_TRUE(ok);
  Fake good = start_tls("good");
  ::setenv(tls::kExtraCaFileEnv, dir_.file("absent.pem").c_str(), 1);
  auto r = HttpClient{}.request(
      {.method = "GET", .url = "https://localhost:" + std::to_string(good.port) + "/"});
  ASSERT_FALSE(r.ok());
  // A CA file that is named but absent fails the request; the client does not carry on without it.
  EXPECT_TRUE(r.error_text().starts_with("tls: ")) << r.error_text();
}

// The peer closes while a large body is being written: an error text, not SIGPIPE.
TEST_F(HttpClientTls, PeerGoneDuringWrite) {
  ASSERT_TRUE(ok);
  // Calls start_fake directly, since this mode needs no response or record file.
  Fake fake = start_fake(
      dir_, "close",
      {"--mode", "close", "--cert", dir->file("good.pem"), "--key", dir->file("good.key")});
  ::setenv(tls::kExtraCaFileEnv, dir->file("ca.pem").c_str(), 1);
  // 8 MiB, meant to exceed what the socket buffers take at once, so that the client is still
  // writing when the peer closes. A short body could be buffered whole, and the failure would then
  // show up only on reading.
  std::string body(8 << 20, 'x');
  auto r = HttpClient{}.request({.method = "POST",
                                 .url = "https://localhost:" + std::to_string(fake.port) + "/",
                                 .body = body});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_text().starts_with("write: ")) << r.error_text();
}

TEST(ServerName, Validity) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // Full IPv4 and IPv6 addresses pass, but "127.1" does not. Underscores and one trailing dot are
  // allowed, while an empty label inside the name, a leading hyphen, a blank or an empty name is
  // refused.
  const Case cases[] = {
      {"localhost", true}, {"api.korvel.net", true}, {"a-b.c_d.e", true}, {"127.0.0.1", true},
      {"::1", true},       {"127.1", false},         {"", false},         {"a..b", false},
      {"-a.b", false},     {"a b", false},           {"host!", false},    {"x.", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tls::valid_server_name(c.name), c.want);
  }
}

}  // namespace
}  // namespace vpn::http
