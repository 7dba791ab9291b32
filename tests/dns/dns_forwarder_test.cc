// DNS forwarder: the per-client limiter, and the relay over loopback against a fake upstream that
// answers from the right or from a wrong address.
#include "dns/dns_forwarder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "../common/loopback_udp.h"

namespace vpn::dns {
namespace {

using Clock = DnsClientLimiter::Clock;

// The port is the same for every key, so two keys can differ only through the address.
peer::IpKey ip(uint32_t a) { return peer::ip_key(peer::Endpoint::v4(a, 53)); }

TEST(DnsClientLimiter, FiftyPerSecondPerClient) {
  DnsClientLimiter lim;
  const Clock::time_point t0{std::chrono::hours(3)};
  // The calls fall at 0, 10, ... 490 ms, all in the window that the first one opens. Times are
  // passed in, so nothing here waits.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(lim.allow(ip(0x0a080002), t0 + std::chrono::milliseconds((i - 1) * 10))) << i;
  }
  struct Case {
    std::string_view name;
    uint32_t client;
    Clock::duration at;
    bool want;
  };
  // The order matters, because all cases use the limiter that the loop has filled. The refusal at
  // 999 ms does not extend the window, and exactly 1000 ms already counts as a new one.
  const Case cases[] = {
      {"51st within the second", 0x0a080002, std::chrono::milliseconds(999), false},
      {"another client", 0x0a080003, std::chrono::milliseconds(999), true},
      {"one whole second after the window start", 0x0a080002, std::chrono::seconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lim.allow(ip(c.client), t0 + c.at), c.want);
  }
}

TEST(DnsClientLimiter, PurgesOldWindowsAboveCapacity) {
  DnsClientLimiter lim;
  const Clock::time_point t0{std::chrono::hours(3)};
  // The bound is inclusive, so `kPurgeAbove + 1` clients are entered. They all stay, since at the
  // same instant no window is old enough to drop.
  for (uint32_t i = 0; i <= DnsClientLimiter::kPurgeAbove; ++i) ASSERT_TRUE(lim.allow(ip(i), t0));
  EXPECT_EQ(lim.size(), DnsClientLimiter::kPurgeAbove + 1);
  // One more client a second later finds the table above the limit and every window expired; only
  // its own entry remains.
  EXPECT_TRUE(lim.allow(ip(0xffff0000), t0 + std::chrono::seconds(1)));
  EXPECT_EQ(lim.size(), 1u);
}

UniqueFd udp_on_loopback() { return test_udp::loopback_udp(std::chrono::milliseconds(300)); }
using test_udp::local_of;

void send_to(int fd, std::span<const uint8_t> d, const peer::Endpoint& to) {
  ASSERT_TRUE(test_udp::send_datagram(fd, d, to));
}

// Receives one datagram (300 ms timeout); the source goes to `from`.
std::optional<std::vector<uint8_t>> recv_one(int fd, peer::Endpoint* from = nullptr) {
  std::vector<uint8_t> buf(4096);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  // A timeout ends up here as nullopt, which the tests read as "nothing arrived". An empty
  // datagram has n = 0 and gives an empty vector instead.
  if (n < 0) return std::nullopt;
  if (from) *from = *peer::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = udp_on_loopback();
    impostor_ = udp_on_loopback();
    client_ = udp_on_loopback();
    UniqueFd listen = udp_on_loopback();
    // Must be read before the socket is moved into the forwarder, as `listen` no longer holds the
    // descriptor afterwards.
    listen_addr_ = local_of(listen.get());
    fwd_ = std::make_unique<DnsForwarder>(std::move(listen), local_of(upstream_.get()),
                                          std::chrono::milliseconds(400));
  }

  // Runs one serve_one on a thread while `upstream_side` plays the resolver.
  template <typename Fn>
  void serve(Fn upstream_side) {
    // `serve_one` blocks while it waits for the upstream's answer, so the resolver has to be
    // played on another thread. A failed ASSERT inside `upstream_side` leaves only that lambda, so
    // the join is still reached; destroying a joinable thread would end the process.
    std::thread t([&] { fwd_->serve_one(Clock::now()); });
    upstream_side();
    t.join();
  }

  UniqueFd upstream_, impostor_, client_;
  peer::Endpoint listen_addr_;
  std::unique_ptr<DnsForwarder> fwd_;
  const std::vector<uint8_t> query_ = std::vector<uint8_t>(29, 0x11);
  const std::vector<uint8_t> answer_ = std::vector<uint8_t>(45, 0x22);
};

TEST_F(RelayTest, AnswerFromTheUpstreamReachesTheClient) {
  send_to(client_.get(), query_, listen_addr_);
  serve([&] {
    peer::Endpoint relay_src;
    auto q = recv_one(upstream_.get(), &relay_src);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, query_) << "relayed unchanged";
    send_to(upstream_.get(), answer_, relay_src);
  });
  auto a = recv_one(client_.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, answer_);
}

TEST_F(RelayTest, AnswerFromAnotherAddressIsDiscarded) {
  send_to(client_.get(), query_, listen_addr_);
  serve([&] {
    peer::Endpoint relay_src;
    ASSERT_TRUE(recv_one(upstream_.get(), &relay_src));
    // Uses up the single receive that the forwarder makes for a query. The correct answer sent
    // next therefore never reaches the client.
    send_to(impostor_.get(), answer_, relay_src);  // same host, other port
    send_to(upstream_.get(), answer_, relay_src);  // too late: no second receive
  });
  EXPECT_FALSE(recv_one(client_.get()));
}

TEST_F(RelayTest, ShortDatagramsAndShortAnswersAreIgnored) {
  // 60 eleven-byte datagrams do not touch the limiter: the next real query still goes through.
  for (int i = 0; i < 60; ++i) {
    send_to(client_.get(), std::vector<uint8_t>(11, 0), listen_addr_);
    // Called without a helper thread because a datagram this short is dropped before any wait for
    // the upstream. Dropping it still returns true.
    EXPECT_TRUE(fwd_->serve_one(Clock::now()));
  }
  EXPECT_FALSE(recv_one(upstream_.get())) << "nothing relayed";

  send_to(client_.get(), query_, listen_addr_);
  serve([&] {
    peer::Endpoint relay_src;
    ASSERT_TRUE(recv_one(upstream_.get(), &relay_src));
    // A DNS header alone takes 12 bytes, so an answer of 11 is not passed on.
    send_to(upstream_.get(), std::vector<uint8_t>(11, 0x33), relay_src);  // under 12 bytes
  });
  EXPECT_FALSE(recv_one(client_.get()));
}

TEST_F(RelayTest, FiftyFirstQueryOfAClientIsDropped) {
  for (int i = 0; i < 51; ++i) send_to(client_.get(), query_, listen_addr_);
  // One fixed time for all 51 calls keeps them in the same window however long the relaying really
  // takes.
  const auto now = Clock::now();
  int relayed = 0;
  std::thread t([&] {
    for (int i = 0; i < 51; ++i) fwd_->serve_one(now);
  });
  peer::Endpoint relay_src;
  // Ends when nothing arrives for 300 ms. Each query is answered so that `serve_one` can return
  // and take the next one from the socket, where all 51 are already queued.
  while (auto q = recv_one(upstream_.get(), &relay_src)) {
    ++relayed;
    send_to(upstream_.get(), answer_, relay_src);
  }
  t.join();
  EXPECT_EQ(relayed, 50);
}

}  // namespace
}  // namespace vpn::dns
