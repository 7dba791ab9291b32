// PacketHub: queue order, growth and bounds, buffer reuse, virtual endpoints, the 127.127/16 and
// relay-only rules, the UDP slot, and the reader's batches (empty datagrams skipped).
#include "packet_chan/packet_hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "../common/loopback_udp.h"

namespace vpn::packet_chan {
namespace {

class Capture : public PacketSink {
 public:
  void deliver(std::vector<uint8_t> d) override { got.push_back(std::move(d)); }
  std::vector<std::vector<uint8_t>> got;
};

Endpoint ep(std::string_view text) { return *peer::parse_socket_literal(text); }

using test_udp::local_of;
UniqueFd loopback_udp() { return test_udp::loopback_udp(std::chrono::milliseconds(200)); }

// Sends `data` from socket `from` to the address socket `to` is bound to.
void send_between(int from, int to, std::span<const uint8_t> data) {
  ASSERT_TRUE(test_udp::send_datagram(from, data, local_of(to)));
}

TEST(PacketHub, QueueIsFifoAndGrows) {
  PacketHub hub;
  for (uint8_t i = 0; i < 37; ++i) {
    std::vector<uint8_t> d(i + 1u, i);
    hub.push_inbound(d, Endpoint::v4(0x0a000000u + i, i));
    if (i % 5 == 4) {  // pop some in between so the ring wraps before it grows
      auto item = hub.try_pop();
      ASSERT_TRUE(item);
    }
  }
  std::vector<uint8_t> order;
  while (auto item = hub.try_pop()) {
    EXPECT_EQ(item->data.size(), item->data[0] + 1u);
    EXPECT_EQ(item->source.port, item->data[0]);
    order.push_back(item->data[0]);
  }
  ASSERT_EQ(order.size(), 37u - 7u);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_EQ(order[i], order[i - 1] + 1);
  EXPECT_EQ(order.front(), 7);
}

TEST(PacketHub, SendToRules) {
  PacketHub hub;
  auto first = std::make_shared<Capture>();
  auto second = std::make_shared<Capture>();
  const std::vector<uint8_t> d = {1, 2, 3, 4, 5};
  UniqueFd peer_sock = loopback_udp();
  const Endpoint peer_addr = local_of(peer_sock.get());

  // No UDP socket yet: relay-only mode swallows public addresses.
  auto r = hub.send_to(d, peer_addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5u);
  uint8_t buf[16];
  EXPECT_LT(::recv(peer_sock.get(), buf, sizeof buf, 0), 0) << "nothing on the wire";

  // 127.127/16 without a sink: success, nothing sent. With one: the sink gets a copy.
  EXPECT_EQ(*hub.send_to(d, ep("127.127.0.5:4000")), 5u);
  hub.register_endpoint(ep("127.127.0.5:4000"), first);
  hub.register_endpoint(ep("127.127.0.5:4000"), second);  // replaces the first
  EXPECT_EQ(*hub.send_to(d, ep("127.127.0.5:4000")), 5u);
  EXPECT_TRUE(first->got.empty());
  ASSERT_EQ(second->got.size(), 1u);
  EXPECT_EQ(second->got[0], d);
  hub.unregister_endpoint(ep("127.127.0.5:4000"));
  EXPECT_EQ(*hub.send_to(d, ep("127.127.0.5:4000")), 5u);
  EXPECT_EQ(second->got.size(), 1u);

  // With a socket: a real sendto; an IPv6 destination fails on the IPv4 socket.
  UniqueFd own = loopback_udp();
  int own_fd = own.get();
  hub.set_udp_socket(std::move(own));
  hub.set_udp_socket(loopback_udp());  // first call wins
  EXPECT_EQ(hub.udp_fd(), own_fd);
  EXPECT_EQ(*hub.send_to(d, peer_addr), 5u);
  sockaddr_storage from;
  socklen_t len = sizeof from;
  ASSERT_EQ(::recvfrom(peer_sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
  EXPECT_EQ(*Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len), local_of(own_fd));
  EXPECT_FALSE(hub.send_to(d, ep("[::1]:9")));
}

// A flood the loop cannot keep up with must not grow the queue without limit: past either bound a
// datagram is dropped and counted, and room made by the consumer is usable again.
TEST(PacketHub, QueueIsBounded) {
  struct Case {
    const char* name;
    size_t size;
    size_t fits;
  };
  const Case cases[] = {
      {"slot bound, small datagrams", 100, kInboundSlots},
      {"byte bound, 65535-byte datagrams", 65535, kInboundBytes / 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHub hub;
    const std::vector<uint8_t> d(c.size, 0xAB);
    for (size_t i = 0; i < c.fits + 3; ++i) hub.push_inbound(d, Endpoint::v4(0x0a000001, 1));
    EXPECT_EQ(hub.dropped(), 3u);
    Inbound item;
    ASSERT_TRUE(hub.try_pop(item));
    hub.push_inbound(d, Endpoint::v4(0x0a000001, 2));
    EXPECT_EQ(hub.dropped(), 3u) << "the popped slot is free again";
    size_t left = 0;
    while (hub.try_pop(item)) ++left;
    EXPECT_EQ(left, c.fits);
    EXPECT_EQ(item.source.port, 2) << "the last one queued comes out last";
  }
}

// Buffers travel between the consumer and the ring; what comes out is always the datagram that
// went in, whatever the traded buffer held before.
TEST(PacketHub, RecycledBuffersCarryExactData) {
  PacketHub hub;
  Inbound item;
  item.data.assign(40000, 0xEE);  // a large stale buffer handed back on the first pop
  for (size_t round = 0; round < 50; ++round) {
    const size_t len = 1 + (round * 97) % 1500;
    std::vector<uint8_t> d(len);
    for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(round + i);
    hub.push_inbound(d, Endpoint::v4(0x0a000002, static_cast<uint16_t>(round)));
    if (round % 3 == 2) hub.push_inbound(d, Endpoint::v4(0x0a000002, 999));
    ASSERT_TRUE(hub.try_pop(item));
    EXPECT_EQ(item.data, d);
    EXPECT_EQ(item.source.port, round);
    if (round % 3 == 2) {
      ASSERT_TRUE(hub.try_pop(item));
      EXPECT_EQ(item.data, d);
    }
  }
  EXPECT_FALSE(hub.try_pop(item));
}

// The reader takes every datagram already waiting in one receive, in order, skipping empty ones.
TEST(PacketHub, BatchReaderQueuesWaitingDatagramsInOrder) {
  PacketHub hub;
  UniqueFd node = loopback_udp();
  UniqueFd peer_sock = loopback_udp();
  const size_t count = kReadBatch + 5;
  for (size_t i = 0; i < count; ++i) {
    send_between(peer_sock.get(), node.get(),
                 std::vector<uint8_t>(i % 7 == 3 ? 0 : i + 1, static_cast<uint8_t>(i)));
  }
  BatchReader reader;
  ASSERT_TRUE(reader.read(hub, node.get()));
  ASSERT_TRUE(reader.read(hub, node.get()));
  std::vector<size_t> sizes;
  Inbound item;
  while (hub.try_pop(item)) {
    EXPECT_EQ(item.source, local_of(peer_sock.get()));
    EXPECT_EQ(item.data.front(), static_cast<uint8_t>(item.data.size() - 1));
    sizes.push_back(item.data.size());
  }
  std::vector<size_t> want;
  for (size_t i = 0; i < count; ++i) {
    if (i % 7 != 3) want.push_back(i + 1);
  }
  EXPECT_EQ(sizes, want);
}

// A filter sees every datagram with its source, and what it refuses never takes a queue place.
TEST(PacketHub, BatchReaderQueuesOnlyWhatTheFilterAdmits) {
  struct EvenSizes : DatagramFilter {
    bool admit(std::span<const uint8_t> d, const Endpoint& src) override {
      seen.push_back(d.size());
      from = src;
      return d.size() % 2 == 0;
    }
    std::vector<size_t> seen;
    Endpoint from;
  } filter;
  PacketHub hub;
  UniqueFd node = loopback_udp();
  UniqueFd peer_sock = loopback_udp();
  for (size_t size = 1; size <= 10; ++size) {
    send_between(peer_sock.get(), node.get(), std::vector<uint8_t>(size, static_cast<uint8_t>(size)));
  }
  BatchReader reader(&filter);
  ASSERT_TRUE(reader.read(hub, node.get()));
  EXPECT_EQ(filter.seen, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(filter.from, local_of(peer_sock.get()));
  std::vector<size_t> queued;
  Inbound item;
  while (hub.try_pop(item)) {
    EXPECT_EQ(item.data.front(), item.data.size());
    queued.push_back(item.data.size());
  }
  EXPECT_EQ(queued, (std::vector<size_t>{2, 4, 6, 8, 10}));
}

// With arrival stamps, a datagram's sojourn time includes its wait in the socket's buffer: one that
// lay there 50 ms counts as queued 50 ms before the reader took it, one sent just before the read
// barely earlier. Without them the whole wait would be invisible to the delay control.
TEST(PacketHub, BatchReaderCountsTheWaitInTheSocketBuffer) {
  PacketHub hub;
  UniqueFd node = loopback_udp();
  UniqueFd peer_sock = loopback_udp();
  ASSERT_TRUE(enable_receive_timestamps(node.get()));
  // The first socket in the system that asks for stamps has the kernel switch arrival stamping on
  // a moment later (deferred work); until then a datagram is stamped when it is read. Wait until a
  // datagram left 10 ms in the buffer comes back with its wait.
  BatchReader reader;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "the kernel never stamped a datagram at its arrival";
    const auto sent = PacketHub::Clock::now();
    send_between(peer_sock.get(), node.get(), std::vector<uint8_t>{0});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reader.read(hub, node.get()));
    Inbound probe;
    ASSERT_TRUE(hub.try_pop(probe, PacketHub::Clock::now()));
    if (probe.queued_at <= sent + std::chrono::milliseconds(5)) break;
  }
  const auto sent_early = PacketHub::Clock::now();
  send_between(peer_sock.get(), node.get(), std::vector<uint8_t>{1});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto sent_late = PacketHub::Clock::now();
  send_between(peer_sock.get(), node.get(), std::vector<uint8_t>{2});
  const auto before_read = PacketHub::Clock::now();
  ASSERT_TRUE(reader.read(hub, node.get()));
  Inbound first, second;
  ASSERT_TRUE(hub.try_pop(first, before_read));
  ASSERT_TRUE(hub.try_pop(second, before_read));
  EXPECT_EQ(first.data, std::vector<uint8_t>{1});
  EXPECT_EQ(second.data, std::vector<uint8_t>{2});
  // Loose bounds: the stamps are wall-clock times, the queue's steady times, and the reader may be
  // preempted between reading the one clock and the other.
  constexpr auto kSlack = std::chrono::milliseconds(20);
  EXPECT_LE(first.queued_at, sent_late - std::chrono::milliseconds(50) + kSlack);
  EXPECT_GE(first.queued_at, sent_early - kSlack);
  EXPECT_GE(second.queued_at, sent_late - kSlack);
  EXPECT_LE(second.queued_at, before_read + kSlack);
}

}  // namespace
}  // namespace vpn::packet_chan
