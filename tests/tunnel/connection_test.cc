// The per-connection frame handling: the parser over split and joined reads, OPEN for relay and
// control streams, DATA with and without a frame key, CLOSE, PING, DATAGRAMS, the bounds, and the
// end of a connection. A loopback listener stands in for the control server.
#include "tunnel/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/test_support.h"
#include "control/request.h"

namespace vpn::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Frames written out by hand: type, id and length big-endian.
Bytes frame(uint8_t type, uint32_t id, const Bytes& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes f = {type,
             uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
             uint8_t(n >> 24),  uint8_t(n >> 16),  uint8_t(n >> 8),  uint8_t(n)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kPong = {8, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes take(Connection& c) {
  Bytes out;
  c.outbound().take(out);
  return out;
}

// Splits queued bytes into frames (type, id, payload).
struct Frame {
  uint8_t type;
  uint32_t id;
  Bytes payload;
};
std::vector<Frame> frames_of(const Bytes& b) {
  std::vector<Frame> out;
  size_t at = 0;
  while (b.size() - at >= 9) {
    uint32_t id = uint32_t(b[at + 1]) << 24 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 8 | b[at + 4];
    uint32_t n = uint32_t(b[at + 5]) << 24 | uint32_t(b[at + 6]) << 16 | uint32_t(b[at + 7]) << 8 | b[at + 8];
    out.push_back({b[at], id, Bytes(b.begin() + at + 9, b.begin() + at + 9 + n)});
    at += 9 + n;
  }
  EXPECT_EQ(at, b.size());
  return out;
}

// A listener on loopback standing in for the control server.
struct Listener {
  UniqueFd fd;
  sockaddr_storage addr{};
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 512), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  }
  UniqueFd accept() { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  ControlAddress address() const {
    return [a = addr] { return std::optional<sockaddr_storage>(a); };
  }
};

ControlAddress closed_port() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(testing::closed_loopback_port());
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return [s] { return std::optional<sockaddr_storage>(s); };
}

ControlAddress unknown() {
  return [] { return std::optional<sockaddr_storage>(); };
}

// Waits (bounded) until the connection has queued something, and takes it.
Bytes wait_take(Connection& c, size_t at_least) {
  Bytes all;
  testing::wait_until([&] {
    Bytes more = take(c);
    all.insert(all.end(), more.begin(), more.end());
    return all.size() >= at_least;
  });
  return all;
}

TEST(TunnelConnection, ParserOverSplitAndJoinedReads) {
  packet_chan::PacketHub hub;
  Bytes ping = frame(7, 5, bytes("ignored"));
  Bytes unknown_type = frame(42, 1, bytes("x"));
  struct Case {
    std::string_view name;
    std::vector<Bytes> reads;
    Bytes want;
  };
  std::vector<Case> cases = {
      {"one frame", {ping}, kPong},
      {"three frames in one read", {cat({ping, ping, ping})}, cat({kPong, kPong, kPong})},
      {"split inside the header", {Bytes(ping.begin(), ping.begin() + 4), Bytes(ping.begin() + 4, ping.end())}, kPong},
      {"split inside the payload", {Bytes(ping.begin(), ping.begin() + 11), Bytes(ping.begin() + 11, ping.end())}, kPong},
      {"a frame and a half, then the rest", {cat({ping, Bytes(ping.begin(), ping.begin() + 9)}), Bytes(ping.begin() + 9, ping.end())}, cat({kPong, kPong})},
      {"empty PING, exactly nine bytes", {frame(7, 0, {})}, kPong},
      {"PONG, AUTH_OK, AUTH and unknown types ignored",
       {cat({frame(8, 0, {}), frame(2, 0, {}), frame(1, 0, bytes("n")), unknown_type, ping})}, kPong},
      {"incomplete frame waits", {Bytes(ping.begin(), ping.end() - 1)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(std::nullopt, hub, unknown());
    for (const auto& r : c.reads) EXPECT_TRUE(conn.receive(r));
    EXPECT_EQ(take(conn), c.want);
  }
  // Byte by byte.
  Connection conn(std::nullopt, hub, unknown());
  for (uint8_t b : cat({ping, ping})) EXPECT_TRUE(conn.receive(Bytes{b}));
  EXPECT_EQ(take(conn), cat({kPong, kPong}));
  EXPECT_EQ(conn.buffered(), 0u);
}

TEST(TunnelConnection, HeaderPastOneMebibyteEndsTheConnection) {
  packet_chan::PacketHub hub;
  struct Case {
    std::string_view name;
    uint32_t length;
    bool in_frame;
  };
  for (const Case& c : {Case{"1 048 576 waits for its payload", 1u << 20, true},
                        Case{"1 048 577 is out of frame", (1u << 20) + 1, false},
                        Case{"all ones", 0xffffffffu, false}}) {
    SCOPED_TRACE(c.name);
    Connection conn(std::nullopt, hub, unknown());
    Bytes h = {5, 0, 0, 0, 1, uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8), uint8_t(c.length)};
    EXPECT_EQ(conn.receive(cat({frame(7, 0, {}), h})), c.in_frame);
    EXPECT_EQ(take(conn), kPong);  // frames before it were handled
  }
}

TEST(TunnelConnection, RelayStreams) {
  packet_chan::PacketHub hub;
  Connection conn(std::nullopt, hub, unknown());
  const uint32_t id = 16952269;  // 0x0102ABCD
  peer::Endpoint want = *peer::parse_socket_literal("127.127.1.2:43981");
  EXPECT_EQ(relay_endpoint(id), want);
  ASSERT_TRUE(conn.receive(frame(4, id, bytes("relay"))));
  EXPECT_EQ(conn.relay_streams(), 1u);

  // Data plane -> tunnel: one record per DATAGRAMS frame.
  Bytes datagram = {1, 2, 3, 4};
  ASSERT_TRUE(hub.send_to(datagram, want));
  EXPECT_EQ(take(conn), frame(9, id, {0, 4, 1, 2, 3, 4}));

  // Tunnel -> data plane: records walked until a zero length or one running past the end.
  struct Case {
    std::string_view name;
    Bytes payload;
    std::vector<Bytes> want;
  };
  std::vector<Case> cases = {
      {"lengths 3, 0, 5: the first only", {0, 3, 'a', 'b', 'c', 0, 0, 0, 5, 'v', 'w', 'x', 'y', 'z'}, {bytes("abc")}},
      {"two records", {0, 1, 'a', 0, 2, 'b', 'c'}, {bytes("a"), bytes("bc")}},
      {"record past the end", {0, 1, 'a', 0, 9, 'b'}, {bytes("a")}},
      {"one trailing byte", {0, 1, 'a', 7}, {bytes("a")}},
      {"empty payload", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.receive(frame(9, id, c.payload)));
    std::vector<Bytes> got;
    while (auto item = hub.try_pop()) {
      EXPECT_EQ(item->source, want);
      got.push_back(item->data);
    }
    EXPECT_EQ(got, c.want);
  }
  // DATAGRAMS on a stream that is not a relay stream are ignored.
  ASSERT_TRUE(conn.receive(frame(9, 7, {0, 1, 'a'})));
  EXPECT_FALSE(hub.try_pop().has_value());

  // CLOSE removes the endpoint: the data plane's datagrams no longer reach the tunnel.
  ASSERT_TRUE(conn.receive(frame(6, id, {})));
  EXPECT_EQ(conn.relay_streams(), 0u);
  (void)hub.send_to(datagram, want);
  EXPECT_EQ(take(conn), Bytes{});
}

TEST(TunnelConnection, EndRemovesRelayEndpointsWithoutClose) {
  packet_chan::PacketHub hub;
  Bytes datagram = {9};
  auto ep = relay_endpoint(0x00010002);
  {
    Connection conn(std::nullopt, hub, unknown());
    ASSERT_TRUE(conn.receive(frame(4, 0x00010002, bytes("relay"))));
    conn.end();
    EXPECT_EQ(conn.relay_streams(), 0u);
    (void)hub.send_to(datagram, ep);
    EXPECT_EQ(take(conn), Bytes{});
  }
  // A new connection's stream of the same id is served.
  Connection next(std::nullopt, hub, unknown());
  ASSERT_TRUE(next.receive(frame(4, 0x00010002, bytes("relay"))));
  ASSERT_TRUE(hub.send_to(datagram, ep));
  EXPECT_EQ(take(next), frame(9, 0x00010002, {0, 1, 9}));
}

std::string plain_of(const std::optional<FrameKey>& key, const Bytes& payload) {
  if (!key) return std::string(payload.begin(), payload.end());
  auto p = open(*key, payload);
  return p ? std::string(p->begin(), p->end()) : "<refused>";
}

Bytes data_payload(const std::optional<FrameKey>& key, std::string_view text) {
  if (!key) return bytes(text);
  Bytes out;
  seal_append(*key, bytes(text), out);
  return out;
}

TEST(TunnelConnection, UnservableControlStreamsAnswered) {
  packet_chan::PacketHub hub;
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    std::optional<FrameKey> key;
    if (sealed) key = derive_frame_key("tun-secret");
    {  // No control port published: 503 and CLOSE at the OPEN, nothing recorded.
      Connection conn(key, hub, unknown());
      ASSERT_TRUE(conn.receive(frame(4, 3, bytes("http"))));
      auto f = frames_of(take(conn));
      ASSERT_EQ(f.size(), 2u);
      EXPECT_EQ(f[0].type, 5);
      EXPECT_EQ(f[0].id, 3u);
      EXPECT_EQ(plain_of(key, f[0].payload), "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n");
      EXPECT_EQ(f[1].type, 6);
      EXPECT_EQ(f[1].payload, Bytes{});
      EXPECT_EQ(conn.control_streams(), 0u);
    }
    {  // Nothing accepts on the port: the first DATA gets 502 and CLOSE.
      Connection conn(key, hub, closed_port());
      ASSERT_TRUE(conn.receive(frame(4, 4, bytes("http"))));
      EXPECT_EQ(take(conn), Bytes{});
      ASSERT_TRUE(conn.receive(frame(5, 4, data_payload(key, "GET / HTTP/1.1\r\n\r\n"))));
      auto f = frames_of(take(conn));
      ASSERT_EQ(f.size(), 2u);
      EXPECT_EQ(plain_of(key, f[0].payload), "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
      EXPECT_EQ(f[1].type, 6);
      EXPECT_EQ(f[1].id, 4u);
    }
  }
}

TEST(TunnelConnection, ControlStreamCarriesOneExchange) {
  packet_chan::PacketHub hub;
  Listener server;
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    std::optional<FrameKey> key;
    if (sealed) key = derive_frame_key("tun-secret");
    Connection conn(key, hub, server.address());
    ASSERT_TRUE(conn.receive(frame(4, 11, bytes("anything but relay"))));
    UniqueFd local = server.accept();
    ASSERT_TRUE(local);
    if (sealed) {
      // Short and forged payloads are dropped; the stream stays usable.
      Bytes forged = data_payload(key, "GET /forged HTTP/1.1\r\n\r\n");
      forged.back() ^= 1;
      ASSERT_TRUE(conn.receive(cat({frame(5, 11, Bytes(27, 0)), frame(5, 11, forged)})));
      EXPECT_EQ(take(conn), Bytes{});
    }
    std::string request = "GET /api/v1/status HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(conn.receive(frame(5, 11, data_payload(key, request))));
    char buf[256];
    timeval tv{5, 0};
    ::setsockopt(local.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(local.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), request);
    std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";
    ASSERT_TRUE(testing::send_all(local.get(), answer));
    local.reset();  // the control server closes after answering
    Bytes out = wait_take(conn, 2 * 9 + answer.size());
    testing::wait_until([&] { return conn.running_readers() == 0; });
    Bytes rest = take(conn);
    out.insert(out.end(), rest.begin(), rest.end());
    auto f = frames_of(out);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].type, 5);
    EXPECT_EQ(plain_of(key, f[0].payload), answer);
    EXPECT_EQ(f[1].type, 6);
    EXPECT_EQ(f[1].id, 11u);
    EXPECT_EQ(conn.control_streams(), 0u);
  }
}

TEST(TunnelConnection, ForwardedForOnTunnelStreamsNotBelieved) {
  packet_chan::PacketHub hub;
  Listener server;
  Connection conn(std::nullopt, hub, server.address());
  ASSERT_TRUE(conn.receive(frame(4, 1, bytes("c"))));
  UniqueFd local = server.accept();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(local.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  std::vector<std::string> headers = {"X-Forwarded-For: 203.0.113.9\r\n"};
  EXPECT_EQ(control::client_address(&peer, headers), "127.0.0.1");
  // Still after the stream is closed: a request already sent may not have been read yet.
  ASSERT_TRUE(conn.receive(frame(6, 1, {})));
  EXPECT_EQ(control::client_address(&peer, headers), "127.0.0.1");
  // Another loopback client is believed.
  sockaddr_storage other = peer;
  reinterpret_cast<sockaddr_in*>(&other)->sin_port ^= 0x0101;
  EXPECT_EQ(control::client_address(&other, headers), "203.0.113.9");
}

TEST(TunnelConnection, StreamBounds) {
  packet_chan::PacketHub hub;
  Listener server;
  Connection conn(std::nullopt, hub, server.address());
  for (uint32_t id = 1; id <= kMaxControlStreams; ++id) ASSERT_TRUE(conn.receive(frame(4, id, bytes("c"))));
  EXPECT_EQ(conn.control_streams(), kMaxControlStreams);
  EXPECT_EQ(take(conn), Bytes{});
  ASSERT_TRUE(conn.receive(frame(4, 100000, bytes("c"))));
  auto f = frames_of(take(conn));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(plain_of(std::nullopt, f[0].payload), std::string(kUnavailableReply));
  // Reopening a recorded id replaces it rather than counting twice.
  ASSERT_TRUE(conn.receive(frame(4, 1, bytes("c"))));
  EXPECT_EQ(conn.control_streams(), kMaxControlStreams);
  EXPECT_EQ(take(conn), Bytes{});

  for (uint32_t id = 1; id <= kMaxRelayStreams; ++id) ASSERT_TRUE(conn.receive(frame(4, id << 8, bytes("relay"))));
  EXPECT_EQ(conn.relay_streams(), kMaxRelayStreams);
  ASSERT_TRUE(conn.receive(frame(4, 7, bytes("relay"))));
  EXPECT_EQ(take(conn), frame(6, 7, {}));
  conn.end();
  EXPECT_EQ(conn.control_streams(), 0u);
  EXPECT_EQ(conn.relay_streams(), 0u);
}

TEST(TunnelConnection, QueueBoundDropsDatagramsOnly) {
  OutboundQueue q(64);
  std::atomic<bool> dead{false};
  Bytes d(40, 1);
  EXPECT_TRUE(q.push_datagram(1, d));   // 51 bytes queued
  EXPECT_TRUE(q.push_datagram(1, d));   // below the bound before it: queued (102)
  EXPECT_FALSE(q.push_datagram(1, d));  // at the bound: dropped
  EXPECT_EQ(q.dropped(), 1u);
  q.push(FrameType::kPong, 0, {});  // control frames always go
  EXPECT_EQ(q.queued_bytes(), 111u);
  std::thread producer([&] { EXPECT_TRUE(q.push_waiting(Bytes(10, 2), dead)); });
  Bytes out;
  q.take(out);
  producer.join();
  EXPECT_EQ(out.size(), 111u);
  EXPECT_EQ(q.queued_bytes(), 10u);
  // A full queue and a dead connection: the waiting producer gives up.
  q.push(Bytes(100, 3));
  std::thread stuck([&] { EXPECT_FALSE(q.push_waiting(Bytes(10, 2), dead)); });
  dead.store(true);
  q.release_waiters();
  stuck.join();
}

}  // namespace
}  // namespace vpn::tunnel
