// The device login: the two request texts byte for byte, the answers it reads, the whole flow
// against a scripted service with a sleep that only counts ticks (cadence, timeout, rejected
// tunnel servers, stored file), and the TLS exchange against a stand-in service on loopback.
#include "device_auth/device_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../common/test_ca.h"
#include "../common/test_support.h"
#include "http/tls.h"
#include "records.h"

namespace vpn::device_auth {
namespace {

using vpn::testing::Child;
using vpn::testing::read_file;
using vpn::testing::TempDir;
using vpn::testing::wait_until;
using vpn::testing::write_file;

// `check_request` must reproduce this text exactly. It ends at the blank line because a GET
// carries no body, and the token in it is the one that the scripted registration in `Login` hands
// out, so the same constant also serves the whole-flow test.
const std::string kCheck =
    "GET /api/auth/device/check HTTP/1.1\r\nHost: acct.test\r\nX-Device-Token: dev-code-7\r\n"
    "Connection: close\r\n\r\n";

TEST(Requests, ExactTexts) {
  EXPECT_EQ(register_request("acct.test", "node-1"),
            "POST /api/auth/device HTTP/1.1\r\nHost: acct.test\r\n"
            "Content-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            "{\"server_name\":\"node-1\"}");
  // A quote is escaped and "é" counts two bytes: 25 in all.
  EXPECT_EQ(register_request("h", "a\"b \xc3\xa9"),
            "POST /api/auth/device HTTP/1.1\r\nHost: h\r\n"
            "Content-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
            "{\"server_name\":\"a\\\"b \xc3\xa9\"}");
  EXPECT_EQ(check_request("acct.test", "dev-code-7"), kCheck);

  // The built-in host applies only when the variable is absent. One that is set but empty is
  // returned as it is, so the reader has to keep nullopt apart from "".
  EXPECT_EQ(account_host(env_of({})), "korvel.net");
  EXPECT_EQ(account_host(env_of({{"KORVEL_API_HOST", "acct.test"}})), "acct.test");
  EXPECT_EQ(account_host(env_of({{"KORVEL_API_HOST", ""}})), "");
}

TEST(Requests, ServerNameFromHostnameFile) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
  };
  // Only the ends are trimmed: " \t node-1 \r\n\n" gives "node-1", while "a b" keeps its blank. An
  // empty file is a valid answer and gives an empty name; the fallback "vpn-server" is for a file
  // that can't be read or whose bytes are not UTF-8, such as a lone 0xe9.
  const Case cases[] = {
      {"name and newline", "node-1\n", "node-1"}, {"blanks around", " \t node-1 \r\n\n", "node-1"},
      {"inner blank kept", "a b\n", "a b"},       {"empty file", "", ""},
      {"no file", std::nullopt, "vpn-server"},    {"not UTF-8", "caf\xe9\n", "vpn-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name));
    if (c.content) write_file(path, *c.content);
    EXPECT_EQ(server_name(path.c_str()), c.want);
  }
}

TEST(Answers, Registration) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string want_error;  // "" = ok
  };
  // A member of the wrong type counts as absent, and so does every member when the text is not a
  // JSON object. The token is looked at first, so `{}`, which lacks both, reports "no token".
  const Case cases[] = {
      {"both", R"({"token":"d","login_url":"https://x/l"})", ""},
      {"extra members", R"({"a":1,"token":"d","login_url":"u","b":[]})", ""},
      {"no token", R"({"login_url":"u"})", "no token"},
      {"token a number", R"({"token":5,"login_url":"u"})", "no token"},
      {"token null", R"({"token":null,"login_url":"u"})", "no token"},
      {"token checked first", R"({})", "no token"},
      {"no login_url", R"({"token":"d"})", "no login_url"},
      {"login_url an object", R"({"token":"d","login_url":{}})", "no login_url"},
      {"not JSON", "<html>502</html>", "no token"},
      {"array", R"([{"token":"d","login_url":"u"}])", "no token"},
      {"empty", "", "no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_registration(c.body);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error_text();
      // Only the code is compared here; the login URL is covered by the flow tests, where it has
      // to turn up in the printed lines of `kIntro`.
      EXPECT_EQ(got->device_code, "d");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error_text(), c.want_error);
    }
  }
}

TEST(Answers, Confirmed) {
  auto full = parse_confirmed(kConfirmedBody);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, full_record());

  struct Case {
    std::string_view name;
    std::string body;
    bool want_record;
    std::string want_email;
    uint64_t want_max_peers;
  };
  // The status has to equal "confirmed" exactly, in case and length; anything else is no record
  // yet, not an error. After that no member is required: a wrong type gives the default, "" for
  // the email and 5 for `max_peers`. `max_peers` takes only an unsigned integer that fits 64 bits,
  // so 0 and 18446744073709551615 are kept while -1, 1.5, 12.0 and one past the maximum all give
  // 5.
  const Case cases[] = {
      {"pending", R"({"status":"pending"})", false, "", 0},
      {"status case", R"({"status":"Confirmed","email":"e"})", false, "", 0},
      {"status with blank", R"({"status":"confirmed ","email":"e"})", false, "", 0},
      {"no status", R"({"email":"e"})", false, "", 0},
      {"not JSON", "Bad Gateway", false, "", 0},
      {"string, not object", R"("confirmed")", false, "", 0},
      {"bare confirmation", R"({"status":"confirmed"})", true, "", 5},
      {"email a number", R"({"status":"confirmed","email":7})", true, "", 5},
      {"max_peers 12", R"({"status":"confirmed","max_peers":12})", true, "", 12},
      {"max_peers 0", R"({"status":"confirmed","max_peers":0})", true, "", 0},
      {"max_peers text", R"({"status":"confirmed","max_peers":"12"})", true, "", 5},
      {"max_peers -1", R"({"status":"confirmed","max_peers":-1})", true, "", 5},
      {"max_peers fraction", R"({"status":"confirmed","max_peers":1.5})", true, "", 5},
      {"max_peers 12.0", R"({"status":"confirmed","max_peers":12.0})", true, "", 5},
      {"max_peers u64 max", R"({"status":"confirmed","max_peers":18446744073709551615})", true, "",
       18446744073709551615u},
      {"max_peers past u64", R"({"status":"confirmed","max_peers":18446744073709551616})", true, "",
       5},
      {"max_peers null", R"({"status":"confirmed","max_peers":null})", true, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_confirmed(c.body);
    ASSERT_EQ(got.has_value(), c.want_record);
    if (!got) continue;
    EXPECT_EQ(got->email, c.want_email);
    EXPECT_EQ(got->max_peers, c.want_max_peers);
  }
}

// A scripted account service and a clock that only counts one-second ticks.
class Login : public ::testing::Test {
 protected:
  // Builds the hooks for one `device_login` call. The lambdas capture `this` and record into the
  // fixture, so the result must not outlive the test. Script `registration` and `checks` before
  // the login runs; they are read at call time, not copied here.
  LoginIo io(std::map<std::string, std::string> env = {}) {
    // `emplace` leaves an existing key alone, so a test that passes its own KORVEL_AUTH_FILE
    // overrides the default path.
    env.emplace("KORVEL_API_HOST", "acct.test");
    env.emplace("KORVEL_AUTH_FILE", dir.file("auth"));
    write_file(dir.file("hostname"), "node-1\n");
    LoginIo io;
    io.exchange = [this](std::string_view request) -> Result<std::string> {
      requests.emplace_back(request);
      // The method alone tells the two requests apart: a POST is the registration, anything else
      // counts as a poll.
      if (request.starts_with("POST ")) return registration;
      poll_ticks.push_back(ticks);
      // Poll n gets answer n until the list runs out, then the last one again: with 4 answers the
      // fifth poll has i = min(4, 3) = 3. `checks` must hold at least one entry, because with an
      // empty vector `size() - 1` wraps around and the index no longer stays in range.
      const size_t i = std::min(poll_ticks.size() - 1, checks.size() - 1);
      return checks[i];
    };
    // Returns at once, so ten minutes of waiting cost no real time. Every call has to ask for
    // exactly one second; otherwise a tick would no longer stand for a second and the expected
    // poll times would be wrong.
    io.sleep = [this](std::chrono::seconds d) {
      EXPECT_EQ(d, std::chrono::seconds(1));
      ++ticks;
    };
    io.print = [this](std::string_view line) { printed.emplace_back(line); };
    io.env = env_of(env);
    // A bare pointer into the fixture's string, which is why `hostname` is a member and not a
    // local of this function.
    io.hostname_path = hostname.c_str();
    return io;
  }

  // Declared before `hostname`, whose initializer calls `dir.file`; members are initialized in
  // this order.
  TempDir dir;
  std::string hostname = dir.file("hostname");
  Result<std::string> registration =
      std::string(R"({"token":"dev-code-7","login_url":"https://acct.test/device?code=ABCD"})");
  std::vector<Result<std::string>> checks;  // the last one repeats
  std::vector<std::string> requests;
  std::vector<int> poll_ticks;  // ticks slept before each check
  int ticks = 0;
  std::vector<std::string> printed;
};

const std::vector<std::string> kIntro = {
    "[korvel] No authentication found. Starting device login...",
    "",
    "  Open this URL in your browser:",
    "",
    "    https://acct.test/device?code=ABCD",
    "",
    "  Waiting for authentication...",
};

TEST_F(Login, PendingFailedThenConfirmed) {
  // The third answer is a failed exchange. It counts as one more poll without result, so the login
  // goes on to the fourth.
  checks = {std::string(R"({"status":"pending"})"), std::string(R"({"status":"pending"})"),
            Error{"connect: Connection refused"}, kConfirmedBody};
  auto got = device_login(io());
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(*got, full_record());

  // First check after one second, then every five.
  EXPECT_EQ(poll_ticks, (std::vector<int>{1, 6, 11, 16}));
  // Nothing is slept after the confirming poll: 1 + 3 * 5 = 16.
  EXPECT_EQ(ticks, 16);
  // One registration and four polls.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0],
            "POST /api/auth/device HTTP/1.1\r\nHost: acct.test\r\n"
            "Content-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            "{\"server_name\":\"node-1\"}");
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i], kCheck);

  std::vector<std::string> want = kIntro;
  // The saved line comes before the authenticated line, and only when the file was really written;
  // `UnwritableFileUsedForThisRunOnly` expects the same output without it.
  want.push_back("  Auth saved to " + dir.file("auth"));
  want.push_back("  Authenticated as ops@example.test");
  want.push_back("");
  EXPECT_EQ(printed, want);
  EXPECT_EQ(read_file(dir.file("auth")), kFullText);
  struct stat st {};
  ::stat(dir.file("auth").c_str(), &st);
  // The file holds tokens, so only its owner may read or write it. The mask 07777 also takes in
  // the set-id and sticky bits, which have to be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Login, TimesOutAfter600Ticks) {
  checks = {std::string(R"({"status":"pending"})")};
  auto got = device_login(io());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error_text(), "Authentication timed out (10 min). Run again.");
  EXPECT_EQ(ticks, 600);
  // Polls fall on ticks 1, 6, ... 596, which is 1 + 5 * 119 for the last of 120. The remaining
  // four ticks are still slept before the login gives up at 600.
  ASSERT_EQ(poll_ticks.size(), 120u);
  for (size_t k = 0; k < poll_ticks.size(); ++k) EXPECT_EQ(poll_ticks[k], 1 + 5 * int(k));
  EXPECT_EQ(printed, kIntro);
  EXPECT_FALSE(std::filesystem::exists(dir.file("auth")));
}

TEST_F(Login, ConfirmedOnTheLastPoll) {
  // 119 pending answers put the confirmation on poll 120, the last one before the timeout. It
  // still has to count, and the login then ends at tick 596 without sleeping out the rest.
  checks = std::vector<Result<std::string>>(119, std::string(R"({"status":"pending"})"));
  checks.push_back(kConfirmedBody);
  ASSERT_TRUE(device_login(io()).ok());
  EXPECT_EQ(poll_ticks.back(), 596);
  EXPECT_EQ(ticks, 596);
}

TEST_F(Login, TunnelServerRule) {
  struct Case {
    std::string_view name;
    std::string tunnel_server;
    std::map<std::string, std::string> env;
    bool want_accepted;
  };
  const Case cases[] = {
      {"missing", "", {}, false},
      {"listed second, blank after comma, port ignored",
       "edge.example.test:7443",
       {{"TUNNEL_HOST_ALLOWLIST", "first.test, edge.example.test"}},
       true},
      {"same without the list", "edge.example.test:7443", {}, false},
      {"built-in relay host", "relay.korvel.net", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so its state is reset by hand. `poll_ticks` also selects the
    // scripted answer and is counted below, and a file left by an accepted case would fail the
    // check that a rejected one stores nothing.
    ticks = 0;
    poll_ticks.clear();
    printed.clear();
    std::filesystem::remove(dir.file("auth"));
    // Left without its closing brace so that the tunnel server can be appended; the "missing" case
    // omits the member altogether instead of sending an empty one.
    std::string body = R"({"status":"confirmed","customer_id":"c","token":"t","email":"e")";
    if (!c.tunnel_server.empty()) body += R"(,"tunnel_server":")" + c.tunnel_server + "\"";
    checks = {body + "}"};
    auto got = device_login(io(c.env));
    EXPECT_EQ(got.ok(), c.want_accepted);
    if (c.want_accepted) {
      // The port is ignored only for the comparison with the list; the record keeps the value as
      // it was sent.
      EXPECT_EQ(got->tunnel_server, c.tunnel_server);
      EXPECT_EQ(poll_ticks.size(), 1u);
    } else {
      // A rejected record is a poll without result: the service keeps confirming until the end.
      EXPECT_EQ(got.error_text(), std::string(kTimedOut));
      EXPECT_EQ(poll_ticks.size(), 120u);
      EXPECT_FALSE(std::filesystem::exists(dir.file("auth")));
    }
  }
}

TEST_F(Login, RegistrationErrorsEndTheLogin) {
  struct Case {
    std::string_view name;
    Result<std::string> answer;
    std::string want;
  };
  const Case cases[] = {
      {"exchange error", Error{"resolve: Name or service not known"},
       "resolve: Name or service not known"},
      {"no token", std::string(R"({"login_url":"u"})"), "no token"},
      {"no login_url", std::string(R"({"token":"d"})"), "no login_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registration = c.answer;
    printed.clear();
    // A confirmation is ready, so a login that wrongly went on to poll would succeed and be
    // noticed.
    checks = {kConfirmedBody};
    auto got = device_login(io());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), c.want);
    // Holds over all the cases without a reset, since none of them may reach the first sleep. Only
    // the first two lines are printed, because the rest of the intro needs the login URL.
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(printed, (std::vector<std::string>{kIntro[0], kIntro[1]}));
  }
}

TEST_F(Login, LineBreakInAnswerStoresNothing) {
  // In the raw string `\n` is a JSON escape that becomes a real line break when parsed. The stored
  // file has one key=value per line, so this email would add a line `token=evil`. The tunnel
  // server is an acceptable one, so the record gets as far as being stored, and the refusal ends
  // the login at once instead of counting as another poll.
  checks = {std::string(R"({"status":"confirmed","customer_id":"c","token":"t",)"
                        R"("email":"a@b\ntoken=evil","tunnel_server":"tunnel.korvel.net"})")};
  auto got = device_login(io());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error_text(), "credentials not stored: email holds a line break");
  EXPECT_FALSE(std::filesystem::exists(dir.file("auth")));
  EXPECT_EQ(printed, kIntro);
}

TEST_F(Login, UnwritableFileUsedForThisRunOnly) {
  // A regular file stands where the path needs a directory, so creating "plain/auth" fails even
  // for root, which permission bits would not ensure. Unlike a line break in a value, this failure
  // still leaves the login successful.
  write_file(dir.file("plain"), "");
  checks = {kConfirmedBody};
  auto got = device_login(io({{"KORVEL_AUTH_FILE", dir.file("plain/auth")}}));
  ASSERT_TRUE(got.ok());
  std::vector<std::string> want = kIntro;
  want.push_back("  Authenticated as ops@example.test");
  want.push_back("");
  EXPECT_EQ(printed, want);
}

// The exchange over TLS against tests/tools/fake_http_server.py on loopback.
class Exchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new TempDir();
    certs_ok = vpn::testing::make_test_certs(certs->path(), {{"svc", "DNS:localhost"}});
  }
  static void TearDownTestSuite() { delete certs; }
  void SetUp() override {
    ASSERT_TRUE(certs_ok);
    ::setenv(tls::kExtraCaFileEnv, certs->file("ca.pem").c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise reach tests outside this suite.
  void TearDown() override { ::unsetenv(tls::kExtraCaFileEnv); }

  // Starts the stand-in with `extra` arguments; returns its port.
  uint16_t serve(std::vector<std::string> extra) {
    // Numbered by the children started so far, so a second server in the same test gets its own
    // file. With a shared name the wait below would end at once on the earlier server's port.
    const std::string port_file = dir.file("port" + std::to_string(children.size()));
    std::vector<std::string> argv = {
        vpn::testing::kPython,
        std::string(VPN_SOURCE_DIR) + "/tests/tools/fake_http_server.py",
        "--port-file",
        port_file,
        "--cert",
        certs->file("svc.pem"),
        "--key",
        certs->file("svc.key"),
        "--record",
        dir.file("rec")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    children.push_back(std::make_unique<Child>(argv));
    // The appearance of the file is the signal that the port is known. This is EXPECT because
    // ASSERT returns without a value and can't be used in a function that returns one.
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(port_file); }));
    return static_cast<uint16_t>(std::stoi(read_file(port_file)));
  }
  uint16_t answering(const std::string& response) {
    const std::string file = dir.file("resp" + std::to_string(children.size()));
    write_file(file, response);
    return serve({"--response", file});
  }

  static inline TempDir* certs = nullptr;
  static inline bool certs_ok = false;
  TempDir dir;
  // Declared after `dir` and therefore destroyed before it, so the temporary directory outlives
  // the objects for the processes that were given its paths.
  std::vector<std::unique_ptr<Child>> children;
};

TEST_F(Exchange, BodiesAsAnswered) {
  struct Case {
    std::string_view name;
    std::string response;
    std::string want_body;
  };
  // The body is all that follows the first blank line, with later blank lines kept and the status
  // ignored. Invalid UTF-8 is replaced byte by byte: 0xff 0xfe becomes two U+FFFD, each ef bf bd.
  const Case cases[] = {
      {"after the first blank line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n{\"a\":1}\r\n\r\ntail",
       "{\"a\":1}\r\n\r\ntail"},
      {"status not looked at", "HTTP/1.1 500 Oops\r\n\r\n{\"token\":\"d\"}", "{\"token\":\"d\"}"},
      {"no status line at all", "\r\n\r\nx", "x"},
      {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"invalid UTF-8 replaced", "HTTP/1.1 200 OK\r\n\r\na\xff\xfe b",
       "a\xef\xbf\xbd\xef\xbf\xbd b"},
  };
  const std::string request = check_request("localhost", "dev-code-7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exchange("localhost", answering(c.response), request);
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(*got, c.want_body);
    EXPECT_EQ(read_file(dir.file("rec")), request);  // exactly the text, nothing added
  }
}

TEST_F(Exchange, AnswerCappedAtOneMebibyte) {
  // A 19-byte head and 2 MiB of "a": reading stops at 1 048 576 bytes in all.
  auto got = exchange("localhost", serve({"--mode", "big"}), check_request("localhost", "d"));
  ASSERT_TRUE(got.ok()) << got.error_text();
  // The limit counts the head too, which leaves 1048557 bytes of body. Reaching it is not an
  // error: the cut text is returned as a normal answer.
  EXPECT_EQ(got->size(), 1048576u - 19u);
  EXPECT_EQ(got->find_first_not_of('a'), std::string::npos);
}

TEST_F(Exchange, Errors) {
  const uint16_t closed = vpn::testing::closed_loopback_port();
  ASSERT_NE(closed, 0);
  // Ends after one header line without the blank line, so there is no point at which a body could
  // start.
  const uint16_t no_header_end = answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n");
  const uint16_t hangs_up = serve({"--mode", "close"});
  // This server would answer properly; the cases that use it fail on the client's side of the TLS
  // setup or handshake.
  const uint16_t good = answering("HTTP/1.1 200 OK\r\n\r\n{}");
  struct Case {
    std::string_view name;
    std::string host;
    uint16_t port;
    std::optional<std::string> extra_ca;  // nullopt: the test CA
    std::string want_prefix;
  };
  // "127.1" is paired with the closed port on purpose: had a connection been tried, the error
  // would come from connecting and not from the name. Certificate failures carry the prefix
  // "write:" because they surface when the request is sent.
  const Case cases[] = {
      {"nothing listening", "localhost", closed, std::nullopt, "connect: Connection refused"},
      {"not a server name, refused before connecting", "127.1", closed, std::nullopt,
       "invalid hostname"},
      {"no header end", "localhost", no_header_end, std::nullopt, "no body"},
      {"closed without answer", "localhost", hangs_up, std::nullopt, "no body"},
      {"untrusted certificate", "localhost", good, "",
       "write: certificate verify failed: unable to get local issuer certificate"},
      {"name not in certificate", "127.0.0.1", good, std::nullopt,
       "write: certificate verify failed"},
      {"extra CA file missing", "localhost", good, dir.file("absent.pem"), "tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the test CA for this one exchange. It is put back right afterwards, before the
    // assertions, since the next case may expect it again.
    if (c.extra_ca) ::setenv(tls::kExtraCaFileEnv, c.extra_ca->c_str(), 1);
    auto got = exchange(c.host, c.port, check_request(c.host, "d"));
    ::setenv(tls::kExtraCaFileEnv, certs->file("ca.pem").c_str(), 1);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error_text().starts_with(c.want_prefix)) << got.error_text();
  }
}

}  // namespace
}  // namespace vpn::device_auth
