// The relay protocol over raw TCP frames: registration with and without the secret, DATA byte for
// byte, the frame limits and the receive buffer, the live-key rule, the sweeper and the receive timeout on a hand-moved
// clock, a destination that stops reading, and the connection cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "relay_fixture.h"

namespace vpn::relay {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::Client;
using testing::data_frame;
using testing::frame;
using testing::key_of;
using testing::register_frame;
using testing::RelayFixture;

constexpr const char* kSecret = "correct horse";
const std::string kBadProofLine = "[vpn-relay] registration rejected: bad or missing proof\n";
const std::string kHeldLine = "[vpn-relay] registration rejected: key held by a live connection\n";

RelayOptions with_secret(std::string secret) {
  RelayOptions o;
  o.secret = std::move(secret);
  return o;
}

// For tests that move the clock far past the receive timeout while their clients stay quiet.
RelayOptions without_receive_timeout() {
  RelayOptions o;
  o.receive_timeout = 24h;
  return o;
}

// The receive timeout at its own value, with a reader that checks the clock every few ms.
RelayOptions with_fast_tick() {
  RelayOptions o;
  o.receive_tick = 5ms;
  return o;
}

TEST(RelaySecret, ChosenFromTheEnvironmentThenTheFallback) {
  struct Case {
    std::string_view name;
    std::optional<std::string> env;  // RELAY_AUTH_SECRET as env_get reads it
    std::string fallback;
    std::string want;  // empty: no secret
  } cases[] = {
      {"set wins over the fallback", "s1", "tunnel-token", "s1"},
      {"set but empty: none, no fallback", "", "tunnel-token", ""},
      {"unset: the fallback", std::nullopt, "tunnel-token", "tunnel-token"},
      {"unset without fallback: none", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvReader env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "RELAY_AUTH_SECRET") return c.env;
      return std::nullopt;
    };
    EXPECT_EQ(decide_secret(env, c.fallback), c.want);
  }
  // A value that is not UTF-8 counts as unset, as the process environment reads it.
  ::setenv("RELAY_AUTH_SECRET", "\xff\xfe", 1);
  EXPECT_EQ(decide_secret(env_get, "tunnel-token"), "tunnel-token");
  ::setenv("RELAY_AUTH_SECRET", "", 1);
  EXPECT_EQ(decide_secret(env_get, "tunnel-token"), "");
  ::unsetenv("RELAY_AUTH_SECRET");
}

TEST(RelayServerThread, BindFailureLogsAndEndsTheThread) {
  auto taken = control::bind_listener("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string busy = "127.0.0.1:" + std::to_string(control::bound_port(taken->get()));
  struct Case {
    std::string_view name;
    std::string listen;
    std::string want;
  } cases[] = {
      {"port in use", busy, "[vpn-relay] bind " + busy + " failed: Address already in use\n"},
      {"no port", "localhost", "[vpn-relay] bind localhost failed: invalid socket address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    run_relay_server(c.listen, "");  // returns: the thread ends
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
}

TEST(RelayProof, KnownAnswer) {
  // HMAC-SHA-256(key "correct horse", "vpn-relay-register" || 32 x 0x11), from Python's hmac.
  auto p = registration_proof(kSecret, key_of(0x11));
  const uint8_t want[32] = {0x41, 0xcc, 0x69, 0xe3, 0x47, 0x6f, 0xd8, 0xff, 0xdf, 0xd6, 0x8e,
                            0x24, 0x0f, 0xb3, 0xfd, 0xfd, 0x05, 0xf6, 0xa1, 0xff, 0xc5, 0xe6,
                            0x7f, 0xca, 0x07, 0xfe, 0xf6, 0x3e, 0x29, 0x2c, 0xa3, 0x0e};
  EXPECT_EQ(bytes(p.data(), 32), bytes(want, 32));
}

TEST(RelayRegister, WithAndWithoutSecret) {
  const Key k = key_of(0x42);
  const std::string kb = bytes(k.data(), k.size());
  auto proof = registration_proof(kSecret, k);
  const std::string right = bytes(proof.data(), proof.size());
  std::string wrong = right;
  wrong[31] ^= 1;
  struct Case {
    std::string_view name;
    std::string secret;
    std::string payload;
    bool want_registered;
    std::string want_log;
  } cases[] = {
      {"no secret: exactly 32 bytes", "", kb, true, ""},
      {"no secret: extra bytes ignored", "", kb + "trailing", true, ""},
      {"no secret: 31 bytes closes", "", kb.substr(0, 31), false, ""},
      {"secret: key only", kSecret, kb, false, kBadProofLine},
      {"secret: 63 bytes", kSecret, kb + right.substr(0, 31), false, kBadProofLine},
      {"secret: wrong proof", kSecret, kb + wrong, false, kBadProofLine},
      {"secret: proof for another secret", kSecret,
       kb + bytes(registration_proof("other", k).data(), 32), false, kBadProofLine},
      {"secret: right proof", kSecret, kb + right, true, ""},
      {"secret: right proof, extra bytes ignored", kSecret, kb + right + "x", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture relay(with_secret(c.secret));
    Client client(relay.port());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send(frame(1, c.payload)));
    if (c.want_registered) {
      EXPECT_TRUE(relay.wait_registered(k));
      EXPECT_TRUE(client.quiet());
    } else {
      EXPECT_TRUE(client.closed());
      EXPECT_FALSE(relay.registered(k));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_log);
  }
}

TEST(RelayData, ForwardedByteForByte) {
  const Key a = key_of(0xa1), b = key_of(0xb2), nobody = key_of(0x77);
  std::string data68(68, '\0');
  for (size_t i = 0; i < data68.size(); ++i) data68[i] = static_cast<char>(i * 7);
  const std::string zero(32, '\0');
  const std::string ab = bytes(a.data(), 32);

  struct Case {
    std::string_view name;
    std::string secret;
    bool sender_registers;
    std::string frame;  // what the sender sends
    std::string want;   // what B receives ("" = nothing)
  } cases[] = {
      {"100 payload bytes from A", "", true, data_frame(b, data68),
       std::string("\x02\x00\x00\x00\x64", 5) + ab + data68},
      {"key only: an empty datagram", "", true, data_frame(b, ""),
       std::string("\x02\x00\x00\x00\x20", 5) + ab},
      {"unregistered sender without secret: zero source", "", false, data_frame(b, "hi"),
       std::string("\x02\x00\x00\x00\x22", 5) + zero + "hi"},
      {"unregistered sender with secret: dropped", kSecret, false, data_frame(b, "hi"), ""},
      {"registered sender with secret", kSecret, true, data_frame(b, "hi"),
       std::string("\x02\x00\x00\x00\x22", 5) + ab + "hi"},
      {"31-byte payload: ignored", "", true, frame(2, std::string(31, '\xb2')), ""},
      {"unknown destination: dropped", "", true, data_frame(nobody, "hi"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture relay(with_secret(c.secret));
    Client receiver(relay.port()), sender(relay.port());
    ASSERT_TRUE(receiver.send(register_frame(b, c.secret)));
    ASSERT_TRUE(relay.wait_registered(b));
    if (c.sender_registers) {
      ASSERT_TRUE(sender.send(register_frame(a, c.secret)));
      ASSERT_TRUE(relay.wait_registered(a));
    }
    ASSERT_TRUE(sender.send(c.frame));
    if (c.want.empty()) {
      EXPECT_TRUE(receiver.quiet());
    } else {
      EXPECT_EQ(receiver.read(c.want.size()), c.want);
    }
    // The sender is still connected and served: the next frame arrives.
    ASSERT_TRUE(sender.send(register_frame(a, c.secret)));
    ASSERT_TRUE(relay.wait_registered(a));
    ASSERT_TRUE(sender.send(data_frame(b, "after")));
    EXPECT_EQ(receiver.read_frame(), std::string("\x02\x00\x00\x00\x25", 5) + ab + "after");
  }
}

// The receive buffer hands out the same frames however the stream is cut into receives: one byte
// at a time, across headers, largest frames between small ones (which moves unfinished frames to
// the front), all at once.
TEST(RelayFrames, ParsedInPlaceWhateverTheReceives) {
  std::vector<std::string> sent;
  for (size_t len : {0, 31, 65535, 1437, 65535, 3, 65535, 65535, 1, 16000, 40000, 65535}) {
    std::string payload(len, '\0');
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>((i * 13 + len) % 251);
    sent.push_back(frame(static_cast<uint8_t>(1 + len % 3), payload));
  }
  std::string stream;
  for (const auto& f : sent) stream += f;
  for (size_t chunk : {size_t{1}, size_t{4}, size_t{1400}, size_t{65536}, size_t{100000},
                       stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameBuffer buffer;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size();) {
      std::span<uint8_t> space = buffer.space();
      ASSERT_FALSE(space.empty());
      size_t n = std::min({chunk, space.size(), stream.size() - at});
      std::memcpy(space.data(), stream.data() + at, n);
      at += n;
      buffer.filled(n);
      Frame f;
      while (buffer.next(f) == FrameBuffer::Next::kFrame) {
        got.push_back(bytes(f.whole().data(), f.whole().size()));
      }
    }
    EXPECT_EQ(got, sent);
  }
  // A length past the largest payload is refused as soon as its header is whole.
  FrameBuffer buffer;
  std::string over = frame(3, 65536, "") + frame(3, "");
  std::memcpy(buffer.space().data(), over.data(), over.size());
  buffer.filled(over.size());
  Frame f;
  EXPECT_EQ(buffer.next(f), FrameBuffer::Next::kTooLong);
}

TEST(RelayFrames, LimitsAndTypes) {
  const Key b = key_of(0xb2);
  struct Case {
    std::string_view name;
    std::string bytes;
    bool want_closed;
  } cases[] = {
      {"length 65536", frame(3, 65536, ""), true},
      {"length 0xffffffff", frame(3, 0xffffffffu, ""), true},
      {"type 0", frame(0, "x"), true},
      {"type 4", frame(4, ""), true},
      {"keepalive with anything", frame(3, "anything"), false},
      {"keepalive, empty", frame(3, ""), false},
      {"data of length 65535", data_frame(b, std::string(65535 - 32, 'z')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture relay;
    Client receiver(relay.port()), client(relay.port());
    ASSERT_TRUE(receiver.send(register_frame(b)));
    ASSERT_TRUE(relay.wait_registered(b));
    ASSERT_TRUE(client.send(c.bytes));
    if (c.want_closed) {
      EXPECT_TRUE(client.closed());
    } else {
      EXPECT_TRUE(client.quiet());
    }
    if (c.name == "data of length 65535") {
      std::string got = receiver.read_frame();
      ASSERT_EQ(got.size(), 5u + 65535u);
      EXPECT_EQ(got.substr(0, 5), std::string("\x02\x00\x00\xff\xff", 5));
      EXPECT_EQ(got.substr(37), std::string(65535 - 32, 'z'));
    }
  }
}

TEST(RelayRegistration, LifecycleOfOneConnection) {
  RelayFixture relay;
  const Key k1 = key_of(1), k2 = key_of(2);
  Client client(relay.port());
  ASSERT_TRUE(client.send(register_frame(k1)));
  ASSERT_TRUE(relay.wait_registered(k1));
  ASSERT_TRUE(client.send(register_frame(k2)));
  ASSERT_TRUE(relay.wait_registered(k2));
  EXPECT_FALSE(relay.registered(k1)) << "K1 then K2 leaves only K2";
  auto first = relay.server().registry().find(k2);
  ASSERT_TRUE(client.send(register_frame(k2)));  // the same key again: a fresh record
  ASSERT_TRUE(
      vpn::testing::wait_until([&] { return relay.server().registry().find(k2) != first; }));
  EXPECT_EQ(relay.server().registry().size(), 1u);
  client.close();
  EXPECT_TRUE(relay.wait_registered(k2, false)) << "the registration goes with its connection";
}

TEST(RelayRegistration, KeyHeldByALiveConnection) {
  RelayFixture relay(without_receive_timeout());
  const Key k = key_of(0x5a), other = key_of(0x5b);
  Client holder(relay.port()), sender(relay.port());
  ASSERT_TRUE(holder.send(register_frame(k)));
  ASSERT_TRUE(relay.wait_registered(k));
  auto holders = relay.server().registry().find(k);

  // A keepalive 10 s ago keeps the key, although the registration is 130 s old.
  relay.time().advance(120s);
  ASSERT_TRUE(holder.send(frame(3, "")));
  ASSERT_TRUE(vpn::testing::wait_until([&] { return holders->live(relay.server().now() + 110s); }));
  relay.time().advance(10s);
  {
    Client newcomer(relay.port());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(newcomer.send(register_frame(k)));
    EXPECT_TRUE(newcomer.closed());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kHeldLine);
  }
  // A delivery to the key is a sign of life too.
  relay.time().advance(119s);
  ASSERT_TRUE(sender.send(data_frame(k, "x")));
  ASSERT_EQ(holder.read_frame().size(), 5u + 33u);
  // The sender's thread marks the delivery just after the write that the holder has read.
  ASSERT_TRUE(vpn::testing::wait_until([&] { return holders->live(relay.server().now() + 119s); }));
  relay.time().advance(119s);
  {
    Client newcomer(relay.port());
    ASSERT_TRUE(newcomer.send(register_frame(k)));
    EXPECT_TRUE(newcomer.closed());
  }
  EXPECT_EQ(relay.server().registry().find(k), holders);

  // After 120 s of silence a newcomer takes the key over ...
  relay.time().advance(120s);
  Client newcomer(relay.port());
  ASSERT_TRUE(newcomer.send(register_frame(k)));
  ASSERT_TRUE(
      vpn::testing::wait_until([&] { return relay.server().registry().find(k) != holders; }));
  // ... and keeps it when the old holder re-registers elsewhere or goes away.
  ASSERT_TRUE(holder.send(register_frame(other)));
  ASSERT_TRUE(relay.wait_registered(other));
  holder.close();
  ASSERT_TRUE(relay.wait_registered(other, false));
  EXPECT_TRUE(relay.registered(k));
  ASSERT_TRUE(sender.send(data_frame(k, "y")));
  EXPECT_EQ(newcomer.read_frame(),
            std::string("\x02\x00\x00\x00\x21", 5) + std::string(32, '\0') + "y");
}

TEST(RelaySweeper, RemovesRegistrationsSilentFor120Seconds) {
  RelayFixture relay(without_receive_timeout());
  const Key quiet = key_of(1), chatty = key_of(2);
  Client a(relay.port()), b(relay.port());
  ASSERT_TRUE(a.send(register_frame(quiet)));
  ASSERT_TRUE(b.send(register_frame(chatty)));
  ASSERT_TRUE(relay.wait_registered(quiet) && relay.wait_registered(chatty));
  relay.time().advance(60s);
  ASSERT_TRUE(b.send(frame(3, "")));
  auto chatty_rec = relay.server().registry().find(chatty);
  ASSERT_TRUE(
      vpn::testing::wait_until([&] { return chatty_rec->live(relay.server().now() + 61s); }));
  relay.time().advance(59s);
  EXPECT_EQ(relay.server().sweep_once(), 0u) << "119 s: still live";
  relay.time().advance(1s);
  EXPECT_EQ(relay.server().sweep_once(), 1u) << "120 s: not live";
  EXPECT_FALSE(relay.registered(quiet));
  EXPECT_TRUE(relay.registered(chatty));
  // A swept client is still connected; registering again brings it back.
  ASSERT_TRUE(a.send(register_frame(quiet)));
  EXPECT_TRUE(relay.wait_registered(quiet));
}

// The receive timeout runs on the relay's clock from a connection's last frame: deliveries to a
// client do not count, its keepalives do. Each "still open" check spans many ticks.
TEST(RelayReceiveTimeout, ClosesAClientThatSentNoFrameFor90Seconds) {
  RelayFixture relay(with_fast_tick());
  const Key silent_key = key_of(1), talker_key = key_of(2), trickler_key = key_of(3);
  Client silent(relay.port()), talker(relay.port()), trickler(relay.port());
  ASSERT_TRUE(silent.send(register_frame(silent_key)));
  ASSERT_TRUE(talker.send(register_frame(talker_key)));
  ASSERT_TRUE(trickler.send(register_frame(trickler_key)));
  ASSERT_TRUE(relay.wait_registered(silent_key) && relay.wait_registered(talker_key) &&
              relay.wait_registered(trickler_key));
  const std::string keepalive = frame(3, "");

  // At 60 s the talker sends a keepalive and a delivery to the silent client.
  relay.time().advance(60s);
  auto talkers = relay.server().registry().find(talker_key);
  ASSERT_TRUE(talker.send(frame(3, "")));
  ASSERT_TRUE(vpn::testing::wait_until([&] { return talkers->live(relay.server().now() + 119s); }));
  talkers.reset();  // the record holds the connection's writing side open
  ASSERT_TRUE(talker.send(data_frame(silent_key, "x")));
  ASSERT_EQ(silent.read_frame().size(), 5u + 33u);

  // The trickler sends a keepalive one byte at a time, never a whole frame.
  ASSERT_TRUE(trickler.send(keepalive.substr(0, 1)));

  relay.time().advance(29s);
  ASSERT_TRUE(trickler.send(keepalive.substr(1, 1)));
  EXPECT_TRUE(silent.quiet()) << "89 s without a frame: open";
  EXPECT_TRUE(trickler.quiet()) << "89 s without a whole frame: open";
  relay.time().advance(1s);
  EXPECT_TRUE(silent.closed()) << "90 s without a frame: closed, although it received";
  EXPECT_TRUE(trickler.closed()) << "90 s without a whole frame: closed";
  EXPECT_TRUE(relay.wait_registered(silent_key, false));

  EXPECT_TRUE(talker.quiet()) << "30 s since its keepalive";
  relay.time().advance(59s);
  EXPECT_TRUE(talker.quiet()) << "89 s since its keepalive";
  relay.time().advance(1s);
  EXPECT_TRUE(talker.closed()) << "90 s since its keepalive";
}

TEST(RelayReceiveTimeout, AReceiveOnlyClientStaysWithKeepalives) {
  RelayFixture relay(with_fast_tick());
  const Key r = key_of(1), s = key_of(2);
  Client receiver(relay.port()), sender(relay.port());
  ASSERT_TRUE(receiver.send(register_frame(r)));
  ASSERT_TRUE(sender.send(register_frame(s)));
  ASSERT_TRUE(relay.wait_registered(r) && relay.wait_registered(s));
  auto receivers = relay.server().registry().find(r);
  for (int step = 0; step < 10; ++step) {  // 300 s, more than three receive timeouts
    SCOPED_TRACE(step);
    relay.time().advance(30s);
    ASSERT_TRUE(receiver.send(frame(3, "")));
    // Only the keepalive marks the registration at this moment: the last delivery was earlier.
    ASSERT_TRUE(
        vpn::testing::wait_until([&] { return receivers->live(relay.server().now() + 119s); }));
    ASSERT_TRUE(sender.send(data_frame(r, "ping")));
    ASSERT_EQ(receiver.read_frame().substr(37), "ping");
  }
  EXPECT_TRUE(receiver.quiet());
  EXPECT_EQ(relay.server().registry().find(r), receivers);
}

TEST(RelayWrites, ADestinationThatStopsReadingIsCutAndSendersGoOn) {
  RelayOptions o;
  o.write_timeout = 200ms;
  RelayFixture relay(o);
  const Key stalled = key_of(1), sender_key = key_of(2), fine = key_of(3);
  Client dest(relay.port()), sender(relay.port()), other(relay.port());
  ASSERT_TRUE(dest.send(register_frame(stalled)));
  ASSERT_TRUE(sender.send(register_frame(sender_key)));
  ASSERT_TRUE(other.send(register_frame(fine)));
  ASSERT_TRUE(relay.wait_registered(stalled) && relay.wait_registered(fine));
  // 16 MB at a client that reads nothing: far past both socket buffers.
  const std::string big = data_frame(stalled, std::string(65535 - 32, 'q'));
  for (int i = 0; i < 256 && relay.registered(stalled); ++i) ASSERT_TRUE(sender.send(big));
  EXPECT_TRUE(relay.wait_registered(stalled, false));
  // The stalled client is cut: after what was buffered, its stream ends.
  size_t drained = 0;
  std::string chunk;
  while (!(chunk = dest.read(65536)).empty() && drained < (64u << 20)) drained += chunk.size();
  EXPECT_GT(drained, 0u);
  // The sender was held at most one timeout and is still served.
  ASSERT_TRUE(sender.send(data_frame(fine, "still here")));
  EXPECT_EQ(other.read_frame().substr(37), "still here");
}

TEST(RelayConnections, TheClientPastTheCapIsClosed) {
  RelayOptions o;
  o.max_connections = 2;
  RelayFixture relay(o);
  Client a(relay.port()), b(relay.port());
  ASSERT_TRUE(a.send(register_frame(key_of(1))));
  ASSERT_TRUE(b.send(register_frame(key_of(2))));
  ASSERT_TRUE(relay.wait_registered(key_of(1)) && relay.wait_registered(key_of(2)));
  {
    Client extra(relay.port());
    EXPECT_TRUE(extra.closed()) << "accepted and closed without a byte";
  }
  a.close();
  ASSERT_TRUE(vpn::testing::wait_until([&] { return relay.server().connections() == 1; }));
  Client next(relay.port());
  ASSERT_TRUE(next.send(register_frame(key_of(3))));
  EXPECT_TRUE(relay.wait_registered(key_of(3)));
}

}  // namespace
}  // namespace vpn::relay
