// Load on the connection limit: 1,000 simultaneous connections against max_connections 512. The
// ones beyond the limit get the fixed 503, the server keeps answering, and every descriptor is
// released afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include "../common/test_support.h"
#include "server_fixture.h"

namespace vpn::control {
namespace {

using vpn::testing::ServerOptions;
using vpn::testing::TestServer;

const std::string kAuth = "Authorization: Bearer admin-secret\r\n";

TEST(ControlLoad, ThousandConnectionsAgainst512) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 2200u) << "needs ~2,100 descriptors (client and server ends)";

  const int fds_before = vpn::testing::count_open_fds();
  {
    TestServer srv;  // max_connections 512
    const int fds_with_server = vpn::testing::count_open_fds();
    std::vector<vpn::UniqueFd> clients;
    clients.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      clients.push_back(vpn::testing::connect_loopback(srv.port()));
      ASSERT_TRUE(clients.back()) << i;
    }
    // The accept loop has taken all of them once 512 are live and 488 have been answered.
    size_t busy = 0;
    std::vector<bool> answered(clients.size(), false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (busy < 488 && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < clients.size(); ++i) {
        if (answered[i]) continue;
        pollfd p{clients[i].get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) continue;
        std::string got = vpn::testing::recv_all(clients[i].get(), std::chrono::seconds(2));
        EXPECT_EQ(got, std::string(kBusyResponse));
        answered[i] = true;
        ++busy;
      }
    }
    EXPECT_EQ(busy, 488u);
    EXPECT_EQ(srv.server().live_connections(), 512u);

    // Half of the held connections send a real request and are answered normally.
    size_t served = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (answered[i] || i % 2 == 1) continue;
      vpn::testing::send_all(clients[i].get(), "GET /api/v1/peers HTTP/1.1\r\n" + kAuth + "\r\n");
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      if (answered[i] || i % 2 == 1) continue;
      std::string got = vpn::testing::recv_all(clients[i].get(), std::chrono::seconds(10));
      if (got.starts_with("HTTP/1.1 200 OK\r\n")) ++served;
    }
    EXPECT_GT(served, 200u);
    clients.clear();  // the rest close without sending: each gets its 400 and its thread ends
    ASSERT_TRUE(vpn::testing::wait_until([&] { return srv.server().live_connections() == 0; },
                                         std::chrono::seconds(20)));
    // With every connection gone the server answers new requests at once.
    EXPECT_TRUE(vpn::testing::exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\n" + kAuth + "\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(vpn::testing::wait_until([&] { return srv.server().live_connections() == 0; }));
    EXPECT_EQ(vpn::testing::count_open_fds(), fds_with_server);
  }
  EXPECT_EQ(vpn::testing::count_open_fds(), fds_before);
}

TEST(ControlLoad, ParallelRequestsUnderTheRateLimiter) {
  ServerOptions o;
  o.rate_limit = 100;
  TestServer srv(o);
  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Two client addresses, named by X-Forwarded-For: 100 requests each.
        std::string xff = "X-Forwarded-For: 192.0.2." + std::to_string(t % 2) + "\r\n";
        std::string resp = vpn::testing::exchange(
            srv.port(), "GET /api/v1/peers HTTP/1.1\r\n" + xff + kAuth + "\r\n");
        if (resp.starts_with("HTTP/1.1 200")) ok++;
        if (resp.starts_with("HTTP/1.1 429")) limited++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(limited.load(), 0);
  EXPECT_EQ(vpn::testing::exchange(srv.port(), "GET /api/v1/peers HTTP/1.1\r\nX-Forwarded-For: "
                                               "192.0.2.0\r\n" + kAuth + "\r\n")
                .substr(0, 12),
            "HTTP/1.1 429");
}

}  // namespace
}  // namespace vpn::control
