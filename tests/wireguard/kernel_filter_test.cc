// The kernel's index filter on a real loopback socket: what it lets through to the reader, what it
// drops, and which drops count as decrypt errors, as the peers' endpoints and the live indexes
// change.
#include "wireguard/kernel_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "loop_fixture.h"
#include "util/base64.h"
#include "wgproto/keypair.h"
#include "wgproto/messages.h"

namespace vpn::wireguard {
namespace {

using testing::key;
using testing::pub;

UniqueFd bound_socket() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

peer::Endpoint endpoint_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return *peer::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
}

std::vector<uint8_t> message(uint32_t type, uint32_t receiver, size_t size = 64) {
  std::vector<uint8_t> m(size, 0x5a);
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(type >> (8 * i));
  for (int i = 0; i < 4 && 4 + i < static_cast<int>(size); ++i) {
    m[4 + i] = static_cast<uint8_t>(receiver >> (8 * i));
  }
  return m;
}

class KernelFilterTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kMarker = wgproto::kTypeInitiation;

  void SetUp() override {
    node_ = bound_socket();
    const int on = 1;  // as the node's socket: runs of datagrams arrive coalesced
    ASSERT_EQ(::setsockopt(node_.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on), 0);
    peer_ = bound_socket();
    stranger_ = bound_socket();
    table_->add_peer(key(1), pub(2), {}, {}, endpoint_of(peer_.get()), 0);
    auto f = KernelIndexFilter::attach(node_.get(), table_);
    if (!f && f.error_text().find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "no right to load eBPF here: " << f.error_text();
    }
    ASSERT_TRUE(f) << f.error_text();
    filter_ = std::move(f).value();
  }
  void TearDown() override { filter_.reset(); }

  void send(int from, const std::vector<uint8_t>& m) {
    const peer::Endpoint to = endpoint_of(node_.get());
    sockaddr_storage a{};
    const socklen_t len = to.to_sockaddr(a);
    ASSERT_EQ(::sendto(from, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), len),
              static_cast<ssize_t>(m.size()));
  }

  // Sends `m` from `from`, then a marker every filter passes; returns whether `m` arrived before
  // the marker did.
  bool arrives(int from, const std::vector<uint8_t>& m) {
    send(from, m);
    send(peer_.get(), message(kMarker, 0));
    bool got = false;
    for (;;) {
      pollfd p{node_.get(), POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) {
        ADD_FAILURE() << "the marker never came";
        return got;
      }
      std::vector<uint8_t> buf(65536);
      const ssize_t n = ::recv(node_.get(), buf.data(), buf.size(), 0);
      buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (buf == message(kMarker, 0)) return got;
      got = got || buf == m;
    }
  }

  uint64_t counted() {
    filter_->fold_counts(metrics_);
    return metrics_.decrypt_errors.load();
  }

  std::shared_ptr<peer::PeerTable> table_ = std::make_shared<peer::PeerTable>();
  Metrics metrics_;
  UniqueFd node_, peer_, stranger_;
  std::unique_ptr<KernelIndexFilter> filter_;
};

TEST_F(KernelFilterTest, DropsWhatNamesNoSessionAndCountsWhatComesFromAPeer) {
  wgproto::LocalIndex live;
  ASSERT_TRUE(live.allocate(pub(2)));
  const uint32_t dead = testing::unused_index();
  const int peer = peer_.get(), stranger = stranger_.get();
  struct Case {
    const char* what;
    int from;
    std::vector<uint8_t> m;
    bool arrives;
    uint64_t counts;
  };
  const Case cases[] = {
      {"a live index from the peer", peer, message(wgproto::kTypeTransport, live.value()), true, 0},
      {"a live index from elsewhere (roaming)", stranger,
       message(wgproto::kTypeTransport, live.value(), 1400), true, 0},
      {"a dead index from the peer", peer, message(wgproto::kTypeTransport, dead), false, 1},
      {"a dead index from elsewhere", stranger, message(wgproto::kTypeTransport, dead), false, 0},
      {"a smallest transport message, dead index", peer,
       message(wgproto::kTypeTransport, dead, wgproto::kMinMessageSize), false, 1},
      {"a runt naming a dead index (the loop decides)", peer,
       message(wgproto::kTypeTransport, dead, wgproto::kMinMessageSize - 1), true, 0},
      {"a response naming a dead index", peer, message(wgproto::kTypeResponse, dead, 92), true, 0},
      {"a cookie reply naming a dead index", stranger, message(wgproto::kTypeCookieReply, dead),
       true, 0},
      {"an unknown type", stranger, message(9, dead), true, 0},
  };
  for (const Case& c : cases) {
    const uint64_t before = counted();
    EXPECT_EQ(arrives(c.from, c.m), c.arrives) << c.what;
    EXPECT_EQ(counted() - before, c.counts) << c.what;
  }

  // A freed index is refused from then on; a new one is let through at once.
  const uint32_t was = live.value();
  live.release();
  if (!wgproto::index_may_be_live(was)) {
    EXPECT_FALSE(arrives(peer, message(wgproto::kTypeTransport, was)));
  }
  wgproto::LocalIndex next;
  ASSERT_TRUE(next.allocate(pub(2)));
  EXPECT_TRUE(arrives(peer, message(wgproto::kTypeTransport, next.value())));
}

TEST_F(KernelFilterTest, CountsFollowThePeersEndpoints) {
  const uint32_t dead = testing::unused_index();
  const auto junk = message(wgproto::kTypeTransport, dead);
  const std::string peer_key = base64::encode(pub(2));
  // Roams to the stranger's address: junk from there counts, from the old address no longer.
  table_->update_endpoint(peer_key, endpoint_of(stranger_.get()));
  uint64_t before = counted();
  EXPECT_FALSE(arrives(stranger_.get(), junk));
  EXPECT_FALSE(arrives(peer_.get(), junk));
  EXPECT_EQ(counted() - before, 1u);
  // Removed: dropped, counted nowhere.
  table_->remove_peer(peer_key);
  before = counted();
  EXPECT_FALSE(arrives(stranger_.get(), junk));
  EXPECT_EQ(counted() - before, 0u);
  // A peer already in the table when the filter starts is known to it.
  filter_.reset();
  table_->add_peer(key(1), pub(3), {}, {}, endpoint_of(peer_.get()), 0);
  filter_ = std::move(KernelIndexFilter::attach(node_.get(), table_)).value();
  before = counted();
  EXPECT_FALSE(arrives(peer_.get(), junk));
  EXPECT_EQ(counted() - before, 1u);
}

TEST_F(KernelFilterTest, LetsACoalescedRunThroughWhole) {
  // Junk from a peer's own address can be coalesced with its real datagrams into one run; the run
  // goes to the reader, which looks at each (dropping the run would drop the real ones).
  wgproto::LocalIndex live;
  ASSERT_TRUE(live.allocate(pub(2)));
  const auto junk = message(wgproto::kTypeTransport, testing::unused_index(), 200);
  const auto real = message(wgproto::kTypeTransport, live.value(), 200);
  std::vector<uint8_t> run = junk;
  run.insert(run.end(), real.begin(), real.end());
  const int segment = 200;
  ASSERT_EQ(::setsockopt(peer_.get(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
  send(peer_.get(), run);
  pollfd p{node_.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  std::vector<uint8_t> buf(65536);
  const ssize_t n = ::recv(node_.get(), buf.data(), buf.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(run.size())) << "the run did not arrive whole";
  buf.resize(static_cast<size_t>(n));
  EXPECT_EQ(buf, run);
}

TEST_F(KernelFilterTest, DetachesWhenDestroyed) {
  const auto junk = message(wgproto::kTypeTransport, testing::unused_index());
  EXPECT_FALSE(arrives(peer_.get(), junk));
  filter_.reset();
  EXPECT_TRUE(arrives(peer_.get(), junk));
}

}  // namespace
}  // namespace vpn::wireguard
