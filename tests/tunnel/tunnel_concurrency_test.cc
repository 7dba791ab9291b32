// The outbound queue and the stream maps under concurrent use, as in a serving connection:
// data-plane threads deliver relay datagrams through the hub's sinks, control-stream reader
// threads forward answers, and the connection thread opens and closes streams, takes what is
// queued and finally ends the connection while the others still run. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <poll.h>

#include <map>
#include <thread>
#include <vector>

#include "../common/test_support.h"
#include "tunnel/connection.h"

namespace vpn::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t type, uint32_t id, std::string_view payload) {
  Bytes out;
  append_frame(out, static_cast<FrameType>(type), id,
               std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return out;
}

// A control server stand-in: answers every connection with `answer` and closes it.
class AnsweringServer {
 public:
  explicit AnsweringServer(std::string answer) : answer_(std::move(answer)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 128), 0);
    socklen_t len = sizeof addr_;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringServer() {
    stop_.store(true);
    thread_.join();
  }
  ControlAddress address() const {
    return [a = addr_] { return std::optional<sockaddr_storage>(a); };
  }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      char buf[512];
      timeval tv{2, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::recv(c.get(), buf, sizeof buf, 0) > 0) (void)testing::send_all(c.get(), answer_);
    }
  }
  std::string answer_;
  UniqueFd fd_;
  sockaddr_storage addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Splits taken bytes into frames, counting DATA bytes and CLOSE frames per stream.
struct Tally {
  std::map<uint32_t, size_t> data_bytes;
  std::map<uint32_t, int> closes;
  size_t datagrams = 0;
  bool whole = true;
  void add(const Bytes& b) {
    size_t at = 0;
    while (b.size() - at >= kHeaderBytes) {
      FrameHeader h = read_header(std::span(b).subspan(at));
      if (b.size() - at - kHeaderBytes < h.length) break;
      if (h.type == 5) data_bytes[h.stream_id] += h.length;
      if (h.type == 6) closes[h.stream_id]++;
      if (h.type == 9) datagrams++;
      at += kHeaderBytes + h.length;
    }
    whole = whole && at == b.size();
  }
};

TEST(TunnelConcurrency, QueueAndStreamMaps) {
  packet_chan::PacketHub hub;
  std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 40000\r\n\r\n" + std::string(40000, 'p');
  AnsweringServer server(answer);
  auto conn = std::make_unique<Connection>(derive_frame_key("tun-secret"), hub, server.address());
  constexpr uint32_t kRelays = 8;
  for (uint32_t r = 0; r < kRelays; ++r) ASSERT_TRUE(conn->receive(frame(4, 0x10000 + r, "relay")));

  std::atomic<bool> stop{false};
  std::vector<std::thread> data_plane;
  for (int t = 0; t < 3; ++t) {
    data_plane.emplace_back([&, t] {
      Bytes datagram(100 + t, uint8_t(t));
      for (int i = 0; !stop.load() && i < 20000; ++i) {
        (void)hub.send_to(datagram, relay_endpoint(0x10000 + uint32_t(i) % kRelays));
      }
    });
  }

  Tally tally;
  Bytes out;
  constexpr uint32_t kStreams = 24;
  Bytes request;
  seal_append(derive_frame_key("tun-secret"), std::span(reinterpret_cast<const uint8_t*>("GET / HTTP/1.1\r\n\r\n"), 18), request);
  for (uint32_t id = 1; id <= kStreams; ++id) {
    ASSERT_TRUE(conn->receive(frame(4, id * 2, "control")));
    Bytes data;
    append_frame(data, FrameType::kData, id * 2, request);
    ASSERT_TRUE(conn->receive(data));
    // Relay streams come and go while the data plane sends to them.
    ASSERT_TRUE(conn->receive(frame(6, 0x10000 + id % kRelays, "")));
    ASSERT_TRUE(conn->receive(frame(4, 0x10000 + id % kRelays, "relay")));
    conn->outbound().take(out);
    tally.add(out);
  }
  EXPECT_TRUE(testing::wait_until([&] {
    conn->outbound().take(out);
    tally.add(out);
    return conn->running_readers() == 0;
  }));
  conn->outbound().take(out);
  tally.add(out);
  EXPECT_TRUE(tally.whole);
  for (uint32_t id = 1; id <= kStreams; ++id) {
    SCOPED_TRACE(id);
    // Every byte once, sealed per local read (at least two reads of at most 32 KiB).
    size_t got = tally.data_bytes[id * 2];
    EXPECT_GE(got, answer.size() + 2 * kSealOverhead);
    EXPECT_EQ((got - answer.size()) % kSealOverhead, 0u);
    EXPECT_EQ(tally.closes[id * 2], 1);
  }

  // The end while the data plane still delivers and new streams are open.
  for (uint32_t id = 100; id < 108; ++id) ASSERT_TRUE(conn->receive(frame(4, id, "control")));
  conn->end();
  stop.store(true);
  for (auto& t : data_plane) t.join();
  EXPECT_EQ(conn->relay_streams(), 0u);
  EXPECT_EQ(conn->control_streams(), 0u);
  conn.reset();
}

}  // namespace
}  // namespace vpn::tunnel
