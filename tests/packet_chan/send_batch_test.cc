// SendBatch over real loopback UDP sockets: runs to one endpoint go out as one GSO send where the
// kernel takes it, by sendmmsg otherwise or once the kernel has refused the first GSO send, and
// either way each receiver sees the same datagrams in the order they were added.
#include "packet_chan/send_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "../common/loopback_udp.h"

namespace vpn::packet_chan {
namespace {

using test_udp::local_of;
UniqueFd loopback_udp() { return test_udp::loopback_udp(std::chrono::milliseconds(200)); }

// Every datagram waiting on `fd`, in arrival order.
std::vector<std::vector<uint8_t>> drain(int fd) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return got;
    got.emplace_back(buf.begin(), buf.begin() + n);
  }
}

TEST(SendBatch, SameDatagramsInOrderWithAndWithoutGso) {
  struct Case {
    const char* name;
    bool try_gso;
    bool refuse;  // the sending socket has checksums off, which the kernel's GSO refuses
    bool gso_after;
  };
  const Case cases[] = {
      {"GSO", true, false, true},
      {"sendmmsg only", false, false, false},
      {"GSO refused on the first send", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHub hub;
    UniqueFd own = loopback_udp();
    if (c.refuse) {
      const int one = 1;
      ASSERT_EQ(::setsockopt(own.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    hub.set_udp_socket(std::move(own));
    UniqueFd a = loopback_udp(), b = loopback_udp();
    enlarge_socket_buffers(a.get());  // all of a batch waits there until the end
    const Endpoint to_a = local_of(a.get()), to_b = local_of(b.get());

    // Runs of equal sizes with a shorter last one, a run longer than one GSO send can carry,
    // single datagrams between runs, and a second endpoint in between.
    struct Run {
      Endpoint to;
      size_t count, size;
    };
    const Run runs[] = {{to_a, 5, 1200}, {to_a, 1, 300}, {to_b, 3, 1452}, {to_a, 1, 80},
                        {to_b, 1, 1452}, {to_a, 70, 900}, {to_a, 2, 1000}};
    std::vector<std::vector<uint8_t>> want_a, want_b;
    SendBatch batch(c.try_gso);
    uint8_t tag = 0;
    for (const Run& r : runs) {
      for (size_t i = 0; i < r.count; ++i, ++tag) {
        if (batch.full()) batch.flush(hub);
        std::vector<uint8_t> d(r.size, tag);
        d[0] = static_cast<uint8_t>(r.size >> 8);
        std::copy(d.begin(), d.end(), batch.next().begin());
        batch.add(d.size(), r.to);
        (r.to == to_a ? want_a : want_b).push_back(d);
      }
    }
    batch.flush(hub);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.gso(), c.gso_after);
    EXPECT_EQ(drain(a.get()), want_a);
    EXPECT_EQ(drain(b.get()), want_b);
  }
}

// Datagrams to a virtual endpoint go to its sink in order, those to the socket still arrive.
TEST(SendBatch, VirtualEndpointsThroughTheHub) {
  class Capture : public PacketSink {
   public:
    void deliver(std::vector<uint8_t> d) override { got.push_back(std::move(d)); }
    std::vector<std::vector<uint8_t>> got;
  };
  PacketHub hub;
  hub.set_udp_socket(loopback_udp());
  auto sink = std::make_shared<Capture>();
  const Endpoint virt = *peer::parse_socket_literal("127.127.0.9:4000");
  hub.register_endpoint(virt, sink);
  UniqueFd a = loopback_udp();
  SendBatch batch;
  std::vector<std::vector<uint8_t>> want_virt, want_a;
  for (uint8_t i = 0; i < 6; ++i) {
    std::vector<uint8_t> d(100, i);
    std::copy(d.begin(), d.end(), batch.next().begin());
    const bool v = i % 3 != 0;
    batch.add(d.size(), v ? virt : local_of(a.get()));
    (v ? want_virt : want_a).push_back(d);
  }
  batch.flush(hub);
  EXPECT_EQ(sink->got, want_virt);
  EXPECT_EQ(drain(a.get()), want_a);
}

// A receiver with UDP GRO gets a GSO send as one coalesced buffer: one read queues more datagrams
// than one recvmmsg has buffers, cut at the kernel's segment size, the same and in order.
TEST(SendBatch, CoalescedReceiveIsSplitIntoTheSameDatagrams) {
  struct Case {
    size_t count, size, last;
  };
  for (const Case& c : {Case{40, 1400, 700}, Case{60, 100, 100}, Case{kReadBatch + 1, 1452, 1}}) {
    SCOPED_TRACE(c.size);
    PacketHub sender, receiver;
    sender.set_udp_socket(loopback_udp());
    UniqueFd node = loopback_udp();
    ASSERT_TRUE(enable_receive_coalescing(node.get()));
    SendBatch batch;
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < c.count; ++i) {
      std::vector<uint8_t> d(i + 1 == c.count ? c.last : c.size, static_cast<uint8_t>(i));
      std::copy(d.begin(), d.end(), batch.next().begin());
      batch.add(d.size(), local_of(node.get()));
      sent.push_back(d);
    }
    batch.flush(sender);
    ASSERT_TRUE(batch.gso());
    BatchReader reader;
    ASSERT_TRUE(reader.read(receiver, node.get()));
    std::vector<std::vector<uint8_t>> got;
    Inbound item;
    while (receiver.try_pop(item)) {
      EXPECT_EQ(item.source, local_of(sender.udp_fd()));
      got.push_back(item.data);
    }
    EXPECT_EQ(got, sent);
  }
}

}  // namespace
}  // namespace vpn::packet_chan
