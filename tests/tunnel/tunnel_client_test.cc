// The client's rules outside the connection: target name and port, the authentication read, and
// the outer loop's back-off on an injected sleep.
#include "tunnel/tunnel_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vpn::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

TEST(TunnelClient, TargetNameAndPort) {
  struct Case {
    std::string_view name;
    std::string server;
    std::optional<std::string> hostname_env;
    std::string want_name;
    uint32_t want_port;
  };
  const Case cases[] = {
      {"name and port", "tunnel.example.test:8443", std::nullopt, "tunnel.example.test", 8443},
      {"no port", "tunnel.example.test", std::nullopt, "tunnel.example.test", 443},
      {"empty port", "tunnel.example.test:", std::nullopt, "tunnel.example.test", 443},
      {"port not a number", "tunnel.example.test:https", std::nullopt, "tunnel.example.test", 443},
      {"port out of range kept", "tunnel.example.test:70000", std::nullopt, "tunnel.example.test", 70000},
      {"IPv4 literal with TUNNEL_HOSTNAME", "192.0.2.7:8443", "edge.example.test", "edge.example.test", 8443},
      {"IPv4 literal without it", "192.0.2.7", std::nullopt, "tunnel.korvel.net", 443},
      {"IPv6 literal, last colon splits", "[2001:db8::1]:9000", std::nullopt, "[2001:db8::1]", 9000},
      {"bare IPv6 literal", "2001:db8::1", "edge.example.test", "2001:db8:", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tunnel_target(c.server, c.hostname_env);
    EXPECT_EQ(t.name, c.want_name);
    EXPECT_EQ(t.port, c.want_port);
  }
}

TEST(TunnelClient, AuthFrameAndResponse) {
  EXPECT_EQ(auth_frame("edge-1", "tok"),
            (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 10, 'e', 'd', 'g', 'e', '-', '1', 0, 't', 'o', 'k'}));
  EXPECT_EQ(auth_frame("n", ""), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 'n', 0}));
  struct Case {
    std::string_view name;
    Bytes read;
    std::string want;  // consumed length as text, or the error
  };
  const Case cases[] = {
      {"AUTH_OK", {2, 0, 0, 0, 0, 0, 0, 0, 0}, "9"},
      {"AUTH_OK with payload on any stream", {2, 0, 0, 0, 9, 0, 0, 0, 2, 'o', 'k'}, "11"},
      {"AUTH_OK and an OPEN: the OPEN is left", {2, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 'x'}, "9"},
      {"AUTH_FAIL", {3, 0, 0, 0, 0, 0, 0, 0, 9, 'b', 'a', 'd', ' ', 't', 'o', 'k', 'e', 'n'}, "auth rejected: bad token"},
      {"AUTH_FAIL invalid UTF-8", {3, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 0xff}, "auth rejected: a\xEF\xBF\xBD"},
      {"eight bytes", {2, 0, 0, 0, 0, 0, 0, 0}, "unexpected auth response"},
      {"payload cut short", {3, 0, 0, 0, 0, 0, 0, 0, 3, 'a'}, "unexpected auth response"},
      {"length past 1 MiB", {2, 0, 0, 0, 0, 0, 0x10, 0, 1}, "unexpected auth response"},
      {"PING first", {7, 0, 0, 0, 0, 0, 0, 0, 0}, "unexpected auth response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_auth_response(c.read);
    EXPECT_EQ(r ? std::to_string(*r) : r.error_text(), c.want);
  }
}

// The outer loop with scripted attempt results; the sleep records delays and stops the loop.
TEST(TunnelClient, BackOff) {
  struct Case {
    std::string_view name;
    std::vector<bool> clean;  // per attempt: true = ended normally
    std::vector<int> want_ms;
  };
  const Case cases[] = {
      {"errors double from 2 s to 30 s", {false, false, false, false, false, false, false},
       {2000, 4000, 8000, 16000, 30000, 30000, 30000}},
      {"clean end: 1 s, then errors start again at 2 s", {false, false, true, false, true, true},
       {2000, 4000, 1000, 2000, 1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> run{true};
    std::deque<bool> script(c.clean.begin(), c.clean.end());
    std::vector<int> slept;
    std::vector<std::string> lines;
    LoopParts parts;
    parts.attempt = [&]() -> Result<void> {
      bool clean = script.front();
      script.pop_front();
      if (script.empty()) run.store(false);
      if (clean) return {};
      return Error{"auth rejected: bad token"};
    };
    parts.sleep = [&](milliseconds d) { slept.push_back(static_cast<int>(d.count())); };
    parts.log = [&](std::string_view l) { lines.emplace_back(l); };
    run_tunnel_loop({"tunnel.example.test:8443", "edge-1", "t"}, run, parts);
    // The last attempt clears the flag: no sleep after it.
    std::vector<int> want(c.want_ms.begin(), c.want_ms.end() - 1);
    EXPECT_EQ(slept, want);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[tunnel] connecting to tunnel.example.test:8443 as 'edge-1'...");
    EXPECT_EQ(lines[1], c.clean[0] ? "[tunnel] disconnected" : "[tunnel] error: auth rejected: bad token");
  }
}

}  // namespace
}  // namespace vpn::tunnel
