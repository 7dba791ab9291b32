// Slow clients: the per-receive timeout at each reading stage (shortened here), and the real
// 10-second whole-request deadline against a client that trickles header lines.
#include <gtest/gtest.h>
#include <poll.h>

#include "../common/test_support.h"
#include "server_fixture.h"

namespace vpn::control {
namespace {

using vpn::testing::framed;
using vpn::testing::ServerOptions;
using vpn::testing::TestServer;

const std::string kAuth = "Authorization: Bearer admin-secret\r\n";

TEST(ControlTimeouts, StallAtEachStage) {
  TestServer srv;
  srv.ctx().limits.receive_timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string_view name;
    std::string sent;  // then the client goes quiet without closing
    std::string want;
  };
  const Case cases[] = {
      {"request line", "GET /api/v1/pe", framed("400 Bad Request", "{\"error\":\"bad request\"}")},
      {"header line", "GET /api/v1/peers HTTP/1.1\r\nX-Slow: 1",
       framed("431 Request Header Fields Too Large", "{\"error\":\"header too large\"}")},
      {"body", "POST /api/v1/join HTTP/1.1\r\n" + kAuth + "Content-Length: 10\r\n\r\nabc",
       std::string(kInternalErrorResponse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vpn::UniqueFd fd = vpn::testing::connect_loopback(srv.port());
    vpn::testing::send_all(fd.get(), c.sent);
    EXPECT_EQ(vpn::testing::recv_all(fd.get(), std::chrono::seconds(5)), c.want);
  }
}

// Real time: header lines 9 s apart. The first arrives inside the deadline and is accepted; the
// next one arrives after 10 s and is answered 408.
TEST(ControlTimeouts, TrickledHeadersHitTheDeadline) {
  TestServer srv;
  auto start = std::chrono::steady_clock::now();
  vpn::UniqueFd fd = vpn::testing::connect_loopback(srv.port());
  ASSERT_TRUE(vpn::testing::send_all(fd.get(), "GET /api/v1/peers HTTP/1.1\r\n"));
  std::this_thread::sleep_until(start + std::chrono::seconds(9));
  ASSERT_TRUE(vpn::testing::send_all(fd.get(), kAuth));
  pollfd p{fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 900), 0);  // nothing answered yet at 9.9 s
  std::this_thread::sleep_until(start + std::chrono::milliseconds(10200));
  ASSERT_TRUE(vpn::testing::send_all(fd.get(), "X-Late: 1\r\n"));
  EXPECT_EQ(vpn::testing::recv_all(fd.get(), std::chrono::seconds(5)),
            framed("408 Request Timeout", "{\"error\":\"request timeout\"}"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

}  // namespace
}  // namespace vpn::control
