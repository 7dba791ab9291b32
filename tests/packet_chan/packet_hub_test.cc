// PacketHub: queue order and growth, virtual endpoints, the 127.127/16 and relay-only rules, the
// UDP slot, and the reader's filtering of empty datagrams.
#include "packet_chan/packet_hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vpn::packet_chan {
namespace {

class Capture : public PacketSink {
 public:
  void deliver(std::vector<uint8_t> d) override { got.push_back(std::move(d)); }
  std::vector<std::vector<uint8_t>> got;
};

Endpoint ep(std::string_view text) { return *peer::parse_socket_literal(text); }

UniqueFd loopback_udp() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{0, 200000};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

Endpoint local_of(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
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

TEST(PacketHub, ReaderSkipsEmptyDatagrams) {
  PacketHub hub;
  UniqueFd node = loopback_udp();
  UniqueFd peer_sock = loopback_udp();
  const Endpoint node_addr = local_of(node.get());
  sockaddr_storage ss;
  socklen_t len = node_addr.to_sockaddr(ss);
  ASSERT_EQ(::sendto(peer_sock.get(), "", 0, 0, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::sendto(peer_sock.get(), "xy", 2, 0, reinterpret_cast<sockaddr*>(&ss), len), 2);
  std::vector<uint8_t> buffer(65535);
  EXPECT_TRUE(read_one_datagram(hub, node.get(), buffer));
  EXPECT_FALSE(hub.try_pop()) << "zero-length datagram not queued";
  EXPECT_TRUE(read_one_datagram(hub, node.get(), buffer));
  auto item = hub.try_pop();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, (std::vector<uint8_t>{'x', 'y'}));
  EXPECT_EQ(item->source, local_of(peer_sock.get()));
}

}  // namespace
}  // namespace vpn::packet_chan
