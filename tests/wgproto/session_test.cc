// Two sessions in one process, wired back to back, driven by a fake clock: handshakes in both
// roles, data, key confirmation, queued packets, replay refusal, timers, rekeying, zeroing and
// cookies under load.
#include "wgproto/session.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

#include "test_util.h"
#include "wgproto/initiation_cache.h"

namespace vpn::wgproto {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

struct Node {
  SecretKey priv;
  Bytes32 pub;
};

Node make_node(uint8_t seed) {
  Node n;
  for (size_t i = 0; i < 32; ++i) n.priv.bytes()[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  n.pub = *crypto::x25519_public(n.priv);
  return n;
}

// A well-formed IPv4 packet of `len` bytes whose payload bytes are `tag`.
std::vector<uint8_t> ipv4(size_t len, uint8_t tag) {
  std::vector<uint8_t> p(len, tag);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  return p;
}

std::vector<uint8_t> ipv6(size_t payload, uint8_t tag) {
  std::vector<uint8_t> p(40 + payload, tag);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  return p;
}

// One side: its session and a 65535-byte output buffer.
struct Side {
  Side(const Node& self, const Node& peer, std::shared_ptr<FakeClock> clock, uint16_t keepalive = 0)
      : session(self.priv, peer.pub, std::nullopt, keepalive, clock) {}
  Session session;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
  Output last{};

  std::vector<uint8_t> bytes() const { return {buf.begin(), buf.begin() + last.size}; }
  Output encap(const std::vector<uint8_t>& p) { return last = session.encapsulate(p, buf); }
  Output decap(const std::vector<uint8_t>& d) { return last = session.decapsulate(d, buf); }
  Output flush() { return last = session.decapsulate({}, buf); }
  Output tick() { return last = session.tick(buf); }
};

class SessionPair : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Node na = make_node(1), nb = make_node(2);
  Side a{na, nb, clock}, b{nb, na, clock};

  // a initiates (with a data packet queued); returns after both sides hold confirmed keys.
  void handshake(Side& from, Side& to) {
    auto first = ipv4(60, 0xAA);
    ASSERT_EQ(from.encap(first).kind, OutKind::kToNetwork);
    ASSERT_EQ(from.last.size, init::kSize);
    ASSERT_EQ(to.decap(from.bytes()).kind, OutKind::kToNetwork);
    ASSERT_EQ(to.last.size, resp::kSize);
    ASSERT_EQ(from.decap(to.bytes()).kind, OutKind::kToNetwork);  // the queued packet
    ASSERT_EQ(to.decap(from.bytes()).kind, OutKind::kToTunnelV4);
    ASSERT_EQ(to.bytes(), first);
  }

  // Sends p from one side to the other and returns what the receiver produced.
  Output send(Side& from, Side& to, const std::vector<uint8_t>& p) {
    Output o = from.encap(p);
    if (o.kind != OutKind::kToNetwork) return {OutKind::kError, 0};
    return to.decap(from.bytes());
  }
};

static_assert(std::is_move_constructible_v<Session> && std::is_move_assignable_v<Session>);

TEST_F(SessionPair, HandshakeAndDataBothRoles) {
  struct Case {
    std::string_view name;
    bool a_initiates;
  } cases[] = {{"a initiates", true}, {"b initiates", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side x{na, nb, clock}, y{nb, na, clock};
    Side& ini = c.a_initiates ? x : y;
    Side& res = c.a_initiates ? y : x;
    handshake(ini, res);
    // Data both ways, IPv4 and IPv6, odd sizes (padding trimmed by the IP length).
    for (size_t len : {20u, 21u, 64u, 1420u}) {
      auto p = ipv4(len, static_cast<uint8_t>(len));
      ASSERT_EQ(send(res, ini, p).kind, OutKind::kToTunnelV4);
      EXPECT_EQ(ini.bytes(), p);
      EXPECT_EQ(res.bytes().size() % 16, 0u);
      ASSERT_EQ(send(ini, res, p).kind, OutKind::kToTunnelV4);
      EXPECT_EQ(res.bytes(), p);
    }
    auto p6 = ipv6(33, 6);
    ASSERT_EQ(send(ini, res, p6).kind, OutKind::kToTunnelV6);
    EXPECT_EQ(res.bytes(), p6);
    EXPECT_EQ(ini.session.stats().handshakes_completed, 1u);
    EXPECT_EQ(res.session.stats().handshakes_completed, 1u);
  }
}

TEST_F(SessionPair, QueuedPacketsLeaveAfterResponse) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 3; ++i) packets.push_back(ipv4(40 + i, static_cast<uint8_t>(i)));
  ASSERT_EQ(a.encap(packets[0]).kind, OutKind::kToNetwork);  // the initiation
  auto initiation = a.bytes();
  EXPECT_EQ(a.encap(packets[1]).kind, OutKind::kNothing);  // one initiation per REKEY_TIMEOUT
  EXPECT_EQ(a.encap(packets[2]).kind, OutKind::kNothing);
  ASSERT_EQ(b.decap(initiation).kind, OutKind::kToNetwork);
  auto response = b.bytes();
  EXPECT_EQ(b.flush().kind, OutKind::kNothing);
  ASSERT_EQ(b.decap(initiation).kind, OutKind::kNothing);  // replayed initiation
  ASSERT_EQ(a.decap(response).kind, OutKind::kToNetwork);
  std::vector<std::vector<uint8_t>> wire{a.bytes()};
  while (a.flush().kind == OutKind::kToNetwork) wire.push_back(a.bytes());
  EXPECT_EQ(a.last.kind, OutKind::kNothing);
  ASSERT_EQ(wire.size(), 3u);
  for (size_t i = 0; i < wire.size(); ++i) {
    ASSERT_EQ(b.decap(wire[i]).kind, OutKind::kToTunnelV4);
    EXPECT_EQ(b.bytes(), packets[i]);
  }
}

TEST_F(SessionPair, ResponderHoldsDataUntilConfirmedByData) {
  auto probe = ipv4(30, 0x11);
  ASSERT_EQ(a.encap(probe).kind, OutKind::kToNetwork);
  ASSERT_EQ(b.decap(a.bytes()).kind, OutKind::kToNetwork);
  auto response = b.bytes();
  // b has no confirmed keys: its data waits, and it may not initiate within 5 s of responding.
  auto r1 = ipv4(50, 0x21), r2 = ipv4(51, 0x22);
  EXPECT_EQ(b.encap(r1).kind, OutKind::kNothing);
  EXPECT_EQ(b.encap(r2).kind, OutKind::kNothing);
  ASSERT_EQ(a.decap(response).kind, OutKind::kToNetwork);
  auto confirm = a.bytes();
  ASSERT_EQ(confirm.size(), 32u + 32u);  // the queued probe
  // The confirming data message releases b's queue first (as datagrams to send, so the caller's
  // drain carries them) and then hands out the probe itself.
  ASSERT_EQ(b.decap(confirm).kind, OutKind::kToNetwork);
  auto first = b.bytes();
  ASSERT_EQ(b.flush().kind, OutKind::kToNetwork);
  auto second = b.bytes();
  ASSERT_EQ(b.flush().kind, OutKind::kToTunnelV4);
  EXPECT_EQ(b.bytes(), probe);
  EXPECT_EQ(b.flush().kind, OutKind::kNothing);
  ASSERT_EQ(a.decap(first).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(a.bytes(), r1);
  ASSERT_EQ(a.decap(second).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(a.bytes(), r2);
}

TEST_F(SessionPair, KeepaliveConfirmsAndReleasesQueue) {
  // a initiates with nothing queued (a persistent keepalive starts the handshake).
  Side x{na, nb, clock, /*keepalive=*/25}, y{nb, na, clock};
  ASSERT_EQ(x.tick().kind, OutKind::kToNetwork);
  ASSERT_EQ(x.last.size, init::kSize);
  ASSERT_EQ(y.decap(x.bytes()).kind, OutKind::kToNetwork);
  auto response = y.bytes();
  auto r1 = ipv4(70, 0x31);
  EXPECT_EQ(y.encap(r1).kind, OutKind::kNothing);
  ASSERT_EQ(x.decap(response).kind, OutKind::kToNetwork);
  ASSERT_EQ(x.last.size, 32u);                              // a keepalive confirms the keys
  ASSERT_EQ(y.decap(x.bytes()).kind, OutKind::kToNetwork);  // y's queued packet, at once
  auto released = y.bytes();
  EXPECT_EQ(y.flush().kind, OutKind::kNothing);
  ASSERT_EQ(x.decap(released).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(x.bytes(), r1);
}

TEST_F(SessionPair, SimultaneousInitiationsBothComplete) {
  ASSERT_EQ(a.encap(ipv4(40, 0xA1)).kind, OutKind::kToNetwork);
  auto init_a = a.bytes();
  ASSERT_EQ(b.encap(ipv4(40, 0xB1)).kind, OutKind::kToNetwork);
  auto init_b = b.bytes();
  ASSERT_EQ(a.decap(init_b).kind, OutKind::kToNetwork);
  auto resp_a = a.bytes();
  ASSERT_EQ(b.decap(init_a).kind, OutKind::kToNetwork);
  auto resp_b = b.bytes();
  // Each side still completes its own initiation and sends its queued packet on that keypair;
  // the other side holds the same keypair (made as responder) and reads it.
  ASSERT_EQ(a.decap(resp_b).kind, OutKind::kToNetwork);
  auto data_a = a.bytes();
  ASSERT_EQ(b.decap(resp_a).kind, OutKind::kToNetwork);
  auto data_b = b.bytes();
  ASSERT_EQ(b.decap(data_a).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(b.bytes(), ipv4(40, 0xA1));
  ASSERT_EQ(a.decap(data_b).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(a.bytes(), ipv4(40, 0xB1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(a, b, ipv4(50, 1)).kind, OutKind::kToTunnelV4);
    ASSERT_EQ(send(b, a, ipv4(50, 2)).kind, OutKind::kToTunnelV4);
  }
}

TEST_F(SessionPair, DatagramsTheSessionCannotUseAreErrors) {
  handshake(a, b);
  ASSERT_EQ(a.encap(ipv4(40, 1)).kind, OutKind::kToNetwork);
  auto good = a.bytes();
  Node nc = make_node(3);
  Side c_for_a{nc, na, clock};  // another session of some node, whose peer is also a
  Side b_other{nb, nc, clock};  // b's session for a different peer
  ASSERT_EQ(a.encap(ipv4(40, 2)).kind, OutKind::kToNetwork);
  auto second = a.bytes();

  struct Case {
    std::string_view name;
    std::vector<uint8_t> datagram;
    Side* to;
  };
  auto wrong_index = good;
  wrong_index[4] ^= 0xFF;
  auto flipped = good;
  flipped.back() ^= 1;
  auto type5 = good;
  type5[0] = 5;
  auto type_high_byte = good;
  type_high_byte[1] = 1;
  auto short_transport = std::vector<uint8_t>(good.begin(), good.begin() + 31);
  std::vector<Case> cases = {
      {"wrong receiver index", wrong_index, &b},
      {"flipped tag bit", flipped, &b},
      {"unknown type", type5, &b},
      {"type with reserved byte set", type_high_byte, &b},
      {"31 bytes", short_transport, &b},
      {"another session's transport", good, &b_other},
      {"transport to a session of another node", good, &c_for_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.to->decap(c.datagram).kind, OutKind::kError);
  }
  // The forgeries changed nothing: the genuine packets still pass, once.
  EXPECT_EQ(b.decap(second).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(b.decap(good).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(b.decap(good).kind, OutKind::kError);  // replay
  EXPECT_EQ(b.session.stats().replays_refused, 1u);

  // An initiation from a reaches b's session for c as an error, b's session for a as a response.
  clock->advance(6s);
  Side a2{na, nb, clock};
  ASSERT_EQ(a2.encap(ipv4(40, 3)).kind, OutKind::kToNetwork);
  auto initiation = a2.bytes();
  EXPECT_EQ(b_other.decap(initiation).kind, OutKind::kError);
  auto bad_mac1 = initiation;
  bad_mac1[init::kMac1] ^= 1;
  EXPECT_EQ(b.decap(bad_mac1).kind, OutKind::kError);
  auto wrong_size = initiation;
  wrong_size.push_back(0);
  EXPECT_EQ(b.decap(wrong_size).kind, OutKind::kError);
  EXPECT_EQ(b.decap(initiation).kind, OutKind::kToNetwork);
  // A response nobody is waiting for.
  EXPECT_EQ(b_other.decap(b.bytes()).kind, OutKind::kError);
}

TEST_F(SessionPair, InitiationReplayAndFloodRules) {
  // Three initiations from a's key, built 30 ms apart so their timestamps differ.
  std::vector<std::vector<uint8_t>> inits;
  for (int i = 0; i < 3; ++i) {
    Side ai{na, nb, clock};
    ASSERT_EQ(ai.encap(ipv4(40, 1)).kind, OutKind::kToNetwork);
    inits.push_back(ai.bytes());
    clock->advance(30ms);
  }
  struct Case {
    std::string_view name;
    size_t which;
    std::chrono::nanoseconds wait_before;
    OutKind want;
  } cases[] = {
      {"first is answered", 0, 0ms, OutKind::kToNetwork},
      {"the same again: replay", 0, 5ms, OutKind::kNothing},
      {"newer, 10 ms after the last accepted: flood", 1, 5ms, OutKind::kNothing},
      {"newer, 60 ms after: answered", 1, 50ms, OutKind::kToNetwork},
      {"older than the last accepted: replay", 0, 100ms, OutKind::kNothing},
      {"newest: answered", 2, 100ms, OutKind::kToNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->advance(c.wait_before);
    EXPECT_EQ(b.decap(inits[c.which]).kind, c.want);
  }
  EXPECT_EQ(b.session.stats().initiations_refused, 3u);
}

TEST_F(SessionPair, RetransmitsWithJitterThenGivesUp) {
  ASSERT_EQ(a.encap(ipv4(40, 1)).kind, OutKind::kToNetwork);
  std::set<std::vector<uint8_t>> sent{a.bytes()};
  const auto start = clock->monotonic();
  std::vector<std::chrono::nanoseconds> times{0ns};
  for (int step = 0; step < 200 * 4; ++step) {  // 200 s in 250 ms ticks
    clock->advance(250ms);
    if (a.tick().kind == OutKind::kToNetwork) {
      ASSERT_EQ(a.last.size, init::kSize);
      EXPECT_TRUE(sent.insert(a.bytes()).second) << "an initiation was re-sent verbatim";
      times.push_back(clock->monotonic() - start);
    }
  }
  ASSERT_EQ(times.size(), 20u);  // the first and 19 retries (REKEY_ATTEMPT_TIME)
  for (size_t i = 1; i < times.size(); ++i) {
    auto gap = times[i] - times[i - 1];
    EXPECT_GE(gap, 5s);
    EXPECT_LE(gap, 5s + 334ms + 250ms);
  }
  // The queued packet was dropped with the attempt: a later handshake confirms with a keepalive.
  clock->advance(10s);
  Side& x = a;
  ASSERT_EQ(x.tick().kind, OutKind::kNothing);
  ASSERT_EQ(x.encap(ipv4(44, 9)).kind, OutKind::kToNetwork);
  ASSERT_EQ(b.decap(x.bytes()).kind, OutKind::kToNetwork);
  ASSERT_EQ(x.decap(b.bytes()).kind, OutKind::kToNetwork);
  ASSERT_EQ(b.decap(x.bytes()).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(b.bytes(), ipv4(44, 9));
  EXPECT_EQ(x.flush().kind, OutKind::kNothing);
}

TEST_F(SessionPair, InitiatorRekeysAfterTimePreviousKeysExpire) {
  handshake(a, b);
  clock->advance(121s);
  // The responder does not rekey on time.
  ASSERT_EQ(send(b, a, ipv4(40, 1)).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(b.tick().kind, OutKind::kNothing);
  // The initiator sends on the old keys, then initiates at the next tick.
  ASSERT_EQ(send(a, b, ipv4(40, 2)).kind, OutKind::kToTunnelV4);
  ASSERT_EQ(a.tick().kind, OutKind::kToNetwork);
  ASSERT_EQ(a.last.size, init::kSize);
  ASSERT_EQ(b.decap(a.bytes()).kind, OutKind::kToNetwork);
  auto response = b.bytes();
  // b keeps sending on the old keypair until a confirms the new one.
  ASSERT_EQ(b.encap(ipv4(40, 3)).kind, OutKind::kToNetwork);
  auto on_old1 = b.bytes();
  ASSERT_EQ(b.encap(ipv4(40, 4)).kind, OutKind::kToNetwork);
  auto on_old2 = b.bytes();
  const uint32_t old_index = *a.session.local_index();
  ASSERT_EQ(a.decap(response).kind, OutKind::kToNetwork);
  auto keepalive = a.bytes();
  EXPECT_EQ(keepalive.size(), 32u);
  EXPECT_NE(*a.session.local_index(), old_index);
  // The previous keypair still decrypts.
  ASSERT_EQ(a.decap(on_old1).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(a.bytes(), ipv4(40, 3));
  // b's new keypair is confirmed by the keepalive; from then on both use it.
  EXPECT_EQ(b.decap(keepalive).kind, OutKind::kNothing);
  ASSERT_EQ(send(b, a, ipv4(40, 5)).kind, OutKind::kToTunnelV4);
  ASSERT_EQ(send(a, b, ipv4(40, 6)).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(a.session.stats().handshakes_completed, 2u);
  // REJECT_AFTER_TIME after its creation the old keypair is refused.
  clock->advance(59s);
  ASSERT_EQ(a.decap(on_old2).kind, OutKind::kError);
}

TEST_F(SessionPair, InitiatorRekeysOnReceiveAfter165Seconds) {
  handshake(a, b);
  // a only receives: the time rule on sending never fires.
  clock->advance(150s);
  ASSERT_EQ(send(b, a, ipv4(40, 1)).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(a.tick().kind, OutKind::kNothing);
  clock->advance(16s);
  ASSERT_EQ(send(b, a, ipv4(40, 2)).kind, OutKind::kToTunnelV4);
  ASSERT_EQ(a.tick().kind, OutKind::kToNetwork);
  EXPECT_EQ(a.last.size, init::kSize);
  // The responder never applies it.
  ASSERT_EQ(send(a, b, ipv4(40, 3)).kind, OutKind::kToTunnelV4);
  EXPECT_EQ(b.tick().kind, OutKind::kNothing);
  EXPECT_EQ(b.session.stats().initiations_sent, 0u);
}

TEST_F(SessionPair, KeysRefusedAfterRejectTimeAndZeroedAfterThreeTimes) {
  handshake(a, b);
  ASSERT_EQ(a.encap(ipv4(40, 1)).kind, OutKind::kToNetwork);
  auto late = a.bytes();
  clock->advance(180s);
  EXPECT_EQ(b.decap(late).kind, OutKind::kError);
  // Sending needs a new handshake now.
  ASSERT_EQ(b.encap(ipv4(40, 2)).kind, OutKind::kToNetwork);
  EXPECT_EQ(b.last.size, init::kSize);

  Side x{na, nb, clock}, y{nb, na, clock};
  handshake(x, y);
  ASSERT_EQ(x.encap(ipv4(40, 1)).kind, OutKind::kToNetwork);
  auto kept = x.bytes();
  clock->advance(540s - 1s);
  EXPECT_EQ(y.tick().kind, OutKind::kNothing);
  EXPECT_TRUE(y.session.local_index().has_value());
  clock->advance(1s);
  EXPECT_EQ(y.tick().kind, OutKind::kNothing);
  EXPECT_FALSE(y.session.local_index().has_value());  // every keypair erased
  EXPECT_EQ(y.decap(kept).kind, OutKind::kError);
}

TEST_F(SessionPair, PassiveKeepaliveAndNewHandshakeAfterSilence) {
  handshake(a, b);
  // b received data (the probe) and sent nothing: it owes a keepalive after 10 s.
  clock->advance(9s);
  EXPECT_EQ(b.tick().kind, OutKind::kNothing);
  clock->advance(1s);
  ASSERT_EQ(b.tick().kind, OutKind::kToNetwork);
  ASSERT_EQ(b.last.size, 32u);
  EXPECT_EQ(a.decap(b.bytes()).kind, OutKind::kNothing);
  clock->advance(10s);
  EXPECT_EQ(b.tick().kind, OutKind::kNothing);  // only once
  // A keepalive received is not data: a owes none.
  EXPECT_EQ(a.tick().kind, OutKind::kNothing);

  // a sends data that gets no answer: after 15 s (+ jitter) it starts a new handshake.
  ASSERT_EQ(a.encap(ipv4(40, 7)).kind, OutKind::kToNetwork);
  clock->advance(15s - 250ms);
  EXPECT_EQ(a.tick().kind, OutKind::kNothing);
  bool initiated = false;
  for (int i = 0; i < 3 && !initiated; ++i) {
    clock->advance(250ms);
    initiated = a.tick().kind == OutKind::kToNetwork && a.last.size == init::kSize;
  }
  EXPECT_TRUE(initiated);
}

TEST_F(SessionPair, PersistentKeepalive) {
  Side x{na, nb, clock, /*keepalive=*/2}, y{nb, na, clock};
  // At once: no keys yet, so the keepalive starts a handshake.
  ASSERT_EQ(x.tick().kind, OutKind::kToNetwork);
  ASSERT_EQ(y.decap(x.bytes()).kind, OutKind::kToNetwork);
  ASSERT_EQ(x.decap(y.bytes()).kind, OutKind::kToNetwork);
  ASSERT_EQ(y.decap(x.bytes()).kind, OutKind::kNothing);
  int keepalives = 0;
  for (int step = 0; step < 40; ++step) {  // 10 s
    clock->advance(250ms);
    if (x.tick().kind == OutKind::kToNetwork) {
      ASSERT_EQ(x.last.size, 32u);
      ASSERT_EQ(y.decap(x.bytes()).kind, OutKind::kNothing);
      ++keepalives;
    }
    y.tick();
  }
  EXPECT_EQ(keepalives, 5);
  EXPECT_EQ(y.session.stats().keepalives_received, 6u);
}

TEST_F(SessionPair, QueueKeepsTheNewest128) {
  for (int i = 0; i < 130; ++i) a.encap(ipv4(40, static_cast<uint8_t>(i)));
  EXPECT_EQ(a.session.stats().queue_dropped, 2u);
  clock->advance(6s);
  ASSERT_EQ(a.tick().kind, OutKind::kToNetwork);  // the retransmission
  ASSERT_EQ(b.decap(a.bytes()).kind, OutKind::kToNetwork);
  ASSERT_EQ(a.decap(b.bytes()).kind, OutKind::kToNetwork);
  int delivered = 0;
  do {
    ASSERT_EQ(b.decap(a.bytes()).kind, OutKind::kToTunnelV4);
    EXPECT_EQ(b.bytes(), ipv4(40, static_cast<uint8_t>(delivered + 2)));
    ++delivered;
  } while (a.flush().kind == OutKind::kToNetwork);
  EXPECT_EQ(delivered, 128);
}

TEST_F(SessionPair, TrialDecryptionAmongManySessionsAndUniqueIndexes) {
  // Node b serves 50 peers; a's initiation is offered to every session in turn.
  std::vector<Node> peers;
  std::vector<std::unique_ptr<Side>> sessions;
  for (int i = 0; i < 50; ++i) {
    peers.push_back(i == 37 ? na : make_node(static_cast<uint8_t>(10 + i)));
    sessions.push_back(std::make_unique<Side>(nb, peers.back(), clock));
  }
  ASSERT_EQ(a.encap(ipv4(40, 1)).kind, OutKind::kToNetwork);
  auto initiation = a.bytes();
  int accepted = -1;
  for (int i = 0; i < 50; ++i) {
    Output o = sessions[i]->decap(initiation);
    if (o.kind == OutKind::kToNetwork) {
      accepted = i;
      break;
    }
    EXPECT_EQ(o.kind, OutKind::kError);
  }
  EXPECT_EQ(accepted, 37);
  ASSERT_EQ(a.decap(sessions[37]->bytes()).kind, OutKind::kToNetwork);

  // Local indexes are distinct across sessions of the process.
  std::set<uint32_t> indexes{*a.session.local_index()};
  for (int i = 0; i < 50; ++i) {
    Node nx = make_node(static_cast<uint8_t>(100 + i));
    Side x{nx, nb, clock};
    Side yx{nb, nx, clock};
    handshake(x, yx);
    EXPECT_TRUE(indexes.insert(*x.session.local_index()).second);
    EXPECT_TRUE(indexes.insert(*yx.session.local_index()).second);
  }
}

// The reader thread's lock-free check: every live index passes, a released one no longer does, and
// made-up indexes are refused but for the few that share a slot with a live one.
TEST(LocalIndex, MayBeLiveFollowsAllocationAndRelease) {
  crypto::Bytes32 peer{};
  std::vector<LocalIndex> held(1000);
  for (auto& i : held) ASSERT_TRUE(i.allocate(peer));
  for (auto& i : held) {
    EXPECT_TRUE(index_may_be_live(i.value()));
    EXPECT_EQ(index_owner(i.value()), peer);
  }
  uint32_t made_up_passing = 0;
  for (uint32_t n = 0; n < 10000; ++n) {
    const uint32_t made_up = n * 2654435761u + 12345u;
    if (!index_owner(made_up) && index_may_be_live(made_up)) ++made_up_passing;
  }
  EXPECT_LT(made_up_passing, 500u) << "1,000 live indexes fill under 2 % of the slots";
  std::vector<uint32_t> values;
  for (auto& i : held) values.push_back(i.value());
  held.clear();
  for (uint32_t v : values) {
    EXPECT_FALSE(index_owner(v));
    EXPECT_FALSE(index_may_be_live(v)) << "no session of this test is alive";
  }
}

TEST_F(SessionPair, CookieReplyUnderLoadThenMac2GetsAResponse) {
  // Move this test's time far from the other tests': the load meter is per thread.
  clock->advance(10h);
  // Flood b with initiations that pass mac1 but are not from any peer.
  std::array<uint8_t, init::kSize> junk{};
  for (int i = 0; i <= InitiationCache::kLoadThreshold; ++i) {
    ASSERT_TRUE(crypto::random_bytes(junk));
    store32(junk.data(), kTypeInitiation);
    write_macs(junk, kInitiationMacs, mac1_key_for(nb.pub), nullptr);
    ASSERT_EQ(b.decap({junk.begin(), junk.end()}).kind, OutKind::kError);
  }
  ASSERT_EQ(a.encap(ipv4(40, 1)).kind, OutKind::kToNetwork);
  ASSERT_EQ(b.decap(a.bytes()).kind, OutKind::kToNetwork);
  ASSERT_EQ(b.last.size, cookie_msg::kSize);  // a cookie, not a response
  EXPECT_EQ(b.session.stats().responses_sent, 0u);
  EXPECT_EQ(a.decap(b.bytes()).kind, OutKind::kNothing);
  EXPECT_EQ(a.session.stats().cookies_received, 1u);
  // The retransmission carries mac2 and is answered although b is still loaded.
  clock->advance(500ms);
  ASSERT_TRUE(InitiationCache::under_load(clock->monotonic()));
  for (int i = 0; i < 24 && a.last.size != init::kSize; ++i) {
    clock->advance(250ms);
    a.tick();
  }
  ASSERT_EQ(a.last.size, init::kSize);
  ASSERT_EQ(b.decap(a.bytes()).kind, OutKind::kToNetwork);
  EXPECT_EQ(b.last.size, resp::kSize);
  ASSERT_EQ(a.decap(b.bytes()).kind, OutKind::kToNetwork);
  EXPECT_EQ(b.decap(a.bytes()).kind, OutKind::kToTunnelV4);
  // Load ends one second after the flood.
  clock->advance(2s);
  EXPECT_FALSE(InitiationCache::under_load(clock->monotonic()));
}

}  // namespace
}  // namespace vpn::wgproto
