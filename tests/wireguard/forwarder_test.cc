// The forwarding loop against a real peer session: handshakes, receive checks, ACLs, the send
// path, roaming, the handshake limiter and the counters.
#include "wireguard/forwarder.h"

#include <gtest/gtest.h>

#include "../wgproto/test_util.h"
#include "loop_fixture.h"
#include "util/base64.h"
#include "wireguard/index_filter.h"

namespace vpn::wireguard {
namespace {

using testing::forged_initiation;
using testing::ipv4;
using testing::ipv6;
using testing::key;
using testing::pub;
using testing::virt;

peer::Ip6 all_ones() {
  peer::Ip6 a;
  a.fill(0xff);
  return a;
}

class ForwarderTest : public testing::LoopFixture {};

TEST_F(ForwarderTest, HandshakeFromNewAddressTeachesEndpointAndDeliversPacket) {
  add_client({"10.8.0.2/32"});
  auto packet = ipv4("10.8.0.2", "10.8.0.1");
  client_send(packet, virt(2));

  auto written = tun_written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], packet);
  auto e = client_entry();
  EXPECT_EQ(e->session.with([](peer::SessionState& s) { return s.endpoint; }), virt(2));
  EXPECT_EQ(table_->lookup_endpoint(virt(2)), e);
  EXPECT_EQ(metrics_->handshakes.load(), 1u);
  EXPECT_GT(e->last_handshake.load(), 1700000000u);
  EXPECT_GT(e->rx_bytes.load(), 0u);
  EXPECT_EQ(metrics_->rx_bytes.load(), e->rx_bytes.load());
  EXPECT_EQ(metrics_->decrypt_errors.load(), 0u);

  // And back: a TUN packet for 10.8.0.2 reaches the client.
  fwd_->send_from_tun(ipv4("10.8.0.1", "10.8.0.2", 30));
  pump(virt(2));
  ASSERT_EQ(client_received_.size(), 1u);
  EXPECT_EQ(client_received_[0], ipv4("10.8.0.1", "10.8.0.2", 30));
  EXPECT_GT(e->tx_bytes.load(), 0u);
  EXPECT_EQ(metrics_->tx_bytes.load(), e->tx_bytes.load());
}

TEST_F(ForwarderTest, ReceiveChecks) {
  add_client({"10.8.0.2/32", "192.168.5.0/24", "fd00:66::a08:2/128"});
  // Another device, with a host address inside the client's network.
  add_peer(3, {"10.8.0.3/32", "192.168.5.9/32", "fd00:66::a08:3/128"});
  client_send(ipv4("10.8.0.2", "10.8.0.1"), virt(2));  // handshake
  (void)tun_written();
  acl_->rules_v4.insert(client_entry()->key,
                        {{0x0a080003u, 0xffffffffu, false}, {0, 0, true}});  // deny .3, allow all
  acl_->rules_v6.insert(client_entry()->key,
                        {{*peer::parse_v6_address("fd00:66::a08:3"), all_ones(), false}});

  struct Case {
    std::string_view name;
    std::vector<uint8_t> packet;
    bool written;
  };
  const Case cases[] = {
      {"source is the peer's host route", ipv4("10.8.0.2", "10.8.0.1"), true},
      {"source inside the peer's network", ipv4("192.168.5.7", "10.8.0.1"), true},
      {"source outside the allowed IPs", ipv4("10.8.0.9", "10.8.0.1"), false},
      {"destination denied by the ACL", ipv4("10.8.0.2", "10.8.0.3"), false},
      {"destination allowed by the catch-all", ipv4("10.8.0.2", "10.8.0.4"), true},
      {"source is another peer's host inside the peer's network", ipv4("192.168.5.9", "10.8.0.1"),
       false},
      {"IPv6 source is the peer's host route", ipv6("fd00:66::a08:2", "fd00:66::1"), true},
      {"IPv6 source is another device's address", ipv6("fd00:66::a08:3", "fd00:66::1"), false},
      {"IPv6 source outside the peer's IPv6 routes", ipv6("fd00::2", "fd00:66::1"), false},
      {"IPv6 destination denied by an IPv6 rule", ipv6("fd00:66::a08:2", "fd00:66::a08:3"), false},
      {"IPv6 rules leave IPv4 alone", ipv4("10.8.0.2", "10.8.0.4"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t rx_before = client_entry()->rx_bytes.load();
    client_send(c.packet, virt(2));
    auto written = tun_written();
    EXPECT_EQ(written.size(), c.written ? 1u : 0u);
    if (c.written && !written.empty()) {
      EXPECT_EQ(written[0], c.packet);
    }
    EXPECT_GT(client_entry()->rx_bytes.load(), rx_before) << "counted whether written or not";
  }
  EXPECT_EQ(metrics_->decrypt_errors.load(), 0u);
}

TEST_F(ForwarderTest, SendPathChecksTheReceiversOwnRules) {
  add_client({"10.8.0.2/32", "fd00:66::a08:2/128"});
  client_send(ipv4("10.8.0.2", "10.8.0.1"), virt(2));
  const std::string key = client_entry()->key;
  struct Case {
    std::string_view name;
    std::vector<AclRuleV4> rules;
    std::vector<uint8_t> packet;
    bool sent;
    std::vector<AclRuleV6> rules6 = {};
  };
  const AclRuleV6 deny_all6{{}, {}, false};
  const Case cases[] = {
      {"own address meets the deny rule",
       {{0x0a080003u, 0xffffffffu, true}, {0, 0, false}},
       ipv4("10.8.0.1", "10.8.0.2"),
       false},
      {"own network allowed",
       {{0x0a080000u, 0xffffff00u, true}, {0, 0, false}},
       ipv4("10.8.0.1", "10.8.0.2"),
       true},
      {"no rules allow", {}, ipv4("10.8.0.1", "10.8.0.2"), true},
      {"no route to the destination", {}, ipv4("10.8.0.1", "10.8.0.7"), false},
      {"19-byte IPv4 packet", {}, std::vector<uint8_t>(19, 0x45), false},
      {"39-byte IPv6 packet", {}, std::vector<uint8_t>(39, 0x60), false},
      {"not an IP packet", {}, std::vector<uint8_t>(60, 0x20), false},
      {"IPv6 without rules", {}, ipv6("fd00:66::1", "fd00:66::a08:2"), true},
      {"IPv6 denied by the receiver's IPv6 rule",
       {},
       ipv6("fd00:66::1", "fd00:66::a08:2"),
       false,
       {deny_all6}},
      {"IPv4 rules leave IPv6 alone", {{0, 0, false}}, ipv6("fd00:66::1", "fd00:66::a08:2"), true},
      {"IPv6 rules leave IPv4 alone", {}, ipv4("10.8.0.1", "10.8.0.2"), true, {deny_all6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rules.empty()) {
      acl_->rules_v4.remove(key);
    } else {
      acl_->rules_v4.insert(key, c.rules);
    }
    if (c.rules6.empty()) {
      acl_->rules_v6.remove(key);
    } else {
      acl_->rules_v6.insert(key, c.rules6);
    }
    sink_->got.clear();
    uint64_t tx_before = metrics_->tx_bytes.load();
    fwd_->send_from_tun(c.packet);
    EXPECT_EQ(sink_->got.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(metrics_->tx_bytes.load() > tx_before, c.sent);
  }
}

TEST_F(ForwarderTest, PeerWithoutEndpointIsEncryptedAndDiscarded) {
  add_client({"10.8.0.2/32"});
  fwd_->send_from_tun(ipv4("10.8.0.1", "10.8.0.2"));  // starts a handshake: nowhere to send it
  EXPECT_TRUE(sink_->got.empty());
  EXPECT_EQ(client_entry()->tx_bytes.load(), 0u);
  EXPECT_EQ(metrics_->tx_bytes.load(), 0u);
  EXPECT_EQ(metrics_->encrypt_errors.load(), 0u);
}

TEST_F(ForwarderTest, RoamingToANewSourcePortKeepsTraffic) {
  add_client({"10.8.0.2/32"});
  client_send(ipv4("10.8.0.2", "10.8.0.1"), virt(2));
  ASSERT_EQ(tun_written().size(), 1u);
  uint64_t handshakes = metrics_->handshakes.load();

  // Same session, new source: unknown address, limiter, trial decryption finds the peer.
  client_send(ipv4("10.8.0.2", "10.8.0.1", 12), virt(3, 2000));
  EXPECT_EQ(tun_written().size(), 1u);
  auto e = client_entry();
  EXPECT_EQ(e->session.with([](peer::SessionState& s) { return s.endpoint; }), virt(3, 2000));
  EXPECT_EQ(table_->lookup_endpoint(virt(3, 2000)), e);
  EXPECT_EQ(table_->lookup_endpoint(virt(2)), nullptr);
  EXPECT_EQ(metrics_->handshakes.load(), handshakes + 1) << "trial acceptance counts";

  // Replies now go to the new address.
  fwd_->send_from_tun(ipv4("10.8.0.1", "10.8.0.2"));
  pump(virt(3, 2000));
  EXPECT_EQ(client_received_.size(), 1u);
}

TEST_F(ForwarderTest, UndecryptableDatagramFromKnownEndpointCountsOnce) {
  add_client({"10.8.0.2/32"});
  client_send(ipv4("10.8.0.2", "10.8.0.1"), virt(2));
  std::vector<uint8_t> junk(64, 0x04);  // a transport type with an unknown receiver index
  to_node(junk, virt(2));
  EXPECT_EQ(metrics_->decrypt_errors.load(), 1u);
  to_node(std::vector<uint8_t>(3, 0), virt(2));
  EXPECT_EQ(metrics_->decrypt_errors.load(), 2u);
}

// The reader thread's filter drops transport messages that name no live index and counts them as
// the loop would (a decrypt error only from a peer's endpoint); everything else goes on to the loop.
TEST_F(ForwarderTest, IndexFilterDropsWhatNamesNoSession) {
  add_client({"10.8.0.2/32"});
  client_send(ipv4("10.8.0.2", "10.8.0.1"), virt(2));
  ASSERT_EQ(tun_written().size(), 1u);
  std::vector<uint8_t> out(65535);
  auto sealed = client_->encapsulate(ipv4("10.8.0.2", "10.8.0.1"), out);
  ASSERT_EQ(sealed.kind, wgproto::OutKind::kToNetwork);
  const std::vector<uint8_t> real(out.begin(), out.begin() + static_cast<long>(sealed.size));
  std::vector<uint8_t> junk = real;
  wgproto::store32(junk.data() + wgproto::transport::kReceiver, testing::unused_index());
  std::vector<uint8_t> own_index_junk = real;  // a live index: only the loop's open can tell
  own_index_junk.back() ^= 1;

  IndexFilter filter(table_, metrics_);
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    peer::Endpoint src;
    bool admitted;
    uint64_t decrypt_errors;  // counted by the filter
  } cases[] = {
      {"the peer's own packet", real, virt(2), true, 0},
      {"the peer's packet from a new address (roaming)", real, virt(3), true, 0},
      {"a live index with a bad tag", own_index_junk, virt(2), true, 0},
      {"a dead index from the peer's endpoint", junk, virt(2), false, 1},
      {"a dead index from an unknown address", junk, virt(4), false, 0},
      {"an initiation", forged_initiation(7), virt(2), true, 0},
      {"too short for any message", std::vector<uint8_t>(3, 4), virt(2), true, 0},
  };
  for (const auto& c : cases) {
    const uint64_t before = metrics_->decrypt_errors.load();
    EXPECT_EQ(filter.admit(c.datagram, c.src), c.admitted) << c.what;
    EXPECT_EQ(metrics_->decrypt_errors.load() - before, c.decrypt_errors) << c.what;
  }
  // What the filter refuses, the loop refuses too, with the same count.
  const uint64_t before = metrics_->decrypt_errors.load();
  to_node(junk, virt(2));
  EXPECT_EQ(metrics_->decrypt_errors.load() - before, 1u);
  EXPECT_TRUE(tun_written().empty());
}

TEST_F(ForwarderTest, EleventhInitiationFromUnknownAddressIsRefusedWithoutASession) {
  add_client({"10.8.0.2/32"});
  // Junk never reaches the limiter: it fails the cheap checks first.
  for (uint32_t i = 1; i <= 30; ++i) {
    to_node(forged_initiation(i, true), virt(4, static_cast<uint16_t>(2000 + i)));
    to_node(std::vector<uint8_t>(64, 0x04), virt(4, static_cast<uint16_t>(2000 + i)));
  }
  // Ten initiations that pass mac1 (nobody's, as the Diffie-Hellman shows) fill the window.
  for (uint32_t i = 1; i <= 10; ++i) {
    to_node(forged_initiation(i), virt(4, static_cast<uint16_t>(3000 + i)));  // same IP, any port
    EXPECT_EQ(metrics_->decrypt_errors.load(), 0u) << "datagram " << i << " was refused";
  }
  // The 11th is a valid initiation, yet no session sees it: no answer, one decrypt error.
  std::vector<uint8_t> out(65535);
  auto init = client_->encapsulate(ipv4("10.8.0.2", "10.8.0.1"), out);
  ASSERT_EQ(init.kind, wgproto::OutKind::kToNetwork);
  std::vector<uint8_t> initiation(out.begin(), out.begin() + static_cast<long>(init.size));
  to_node(initiation, virt(4));
  EXPECT_EQ(metrics_->decrypt_errors.load(), 1u);
  EXPECT_TRUE(sink_->got.empty());
  EXPECT_EQ(metrics_->handshakes.load(), 0u);

  // After 10 s this address gets a fresh window.
  now_ += std::chrono::seconds(10);
  to_node(initiation, virt(4));
  EXPECT_EQ(sink_->got.size(), 1u) << "answered after the window restarted";
  EXPECT_EQ(metrics_->handshakes.load(), 1u);
}

// Floods from spoofed addresses, as the node meets them on the internet: junk (a wrong mac1, a
// transport message naming no session) is dropped before any session or limiter sees it, so a
// device that never talked to the node completes its first handshake at once.
TEST_F(ForwarderTest, JunkFloodNeitherLoadsNorLocksOut) {
  add_client({"10.8.0.2/32"});
  for (uint32_t i = 0; i < 6000; ++i) {
    const auto spoofed = peer::Endpoint::v4(0x0a630000u + i, static_cast<uint16_t>(i));
    to_node(forged_initiation(i, true), spoofed);
    std::vector<uint8_t> transport(96, static_cast<uint8_t>(i));
    wgproto::store32(transport.data(), wgproto::kTypeTransport);
    to_node(transport, spoofed);
  }
  EXPECT_EQ(metrics_->decrypt_errors.load(), 0u);
  EXPECT_TRUE(sink_->got.empty()) << "nothing is sent to spoofed sources";
  client_send(ipv4("10.8.0.2", "10.8.0.1"), virt(2));
  EXPECT_EQ(metrics_->handshakes.load(), 1u);
  EXPECT_EQ(tun_written().size(), 1u);
}

// Under load (a flood of initiations that pass mac1), a new device's first initiation earns a
// cookie reply bound to its address; its resend with mac2 is answered from that address only.
TEST_F(ForwarderTest, UnderLoadACookieRoundAdmitsTheDevice) {
  auto clock = std::make_shared<wgproto::testing::FakeClock>();
  add_client({"10.8.0.2/32"});
  client_ = std::make_unique<wgproto::Session>(key(kClient), pub(kNode), std::nullopt, 0, clock);
  for (uint32_t i = 0; i <= wgproto::HandshakeGate::kLoadThreshold; ++i) {
    to_node(forged_initiation(i), peer::Endpoint::v4(0x0a630000u + i, 4000));
  }
  sink_->got.clear();

  std::vector<uint8_t> out(65535);
  auto r = client_->encapsulate(ipv4("10.8.0.2", "10.8.0.1"), out);
  ASSERT_EQ(r.kind, wgproto::OutKind::kToNetwork);
  std::vector<uint8_t> first(out.begin(), out.begin() + static_cast<long>(r.size));
  to_node(first, virt(2));
  ASSERT_EQ(sink_->got.size(), 1u);
  const std::vector<uint8_t> reply = sink_->got.front();
  sink_->got.clear();
  ASSERT_EQ(reply.size(), wgproto::cookie_msg::kSize) << "a cookie reply, not a response";
  EXPECT_EQ(wgproto::load32(reply.data()), wgproto::kTypeCookieReply);
  EXPECT_EQ(wgproto::load32(reply.data() + 4), wgproto::load32(first.data() + 4));
  EXPECT_EQ(metrics_->handshakes.load(), 0u);
  EXPECT_EQ(client_->decapsulate(reply, out).kind, wgproto::OutKind::kNothing);
  EXPECT_EQ(client_->stats().cookies_received, 1u);

  // The retransmission (after REKEY_TIMEOUT) carries mac2.
  std::vector<uint8_t> resend;
  for (int i = 0; i < 40 && resend.empty(); ++i) {
    clock->advance(std::chrono::milliseconds(250));
    auto t = client_->tick(out);
    if (t.kind == wgproto::OutKind::kToNetwork && t.size == wgproto::init::kSize) {
      resend.assign(out.begin(), out.begin() + static_cast<long>(t.size));
    }
  }
  ASSERT_FALSE(resend.empty());
  EXPECT_NE(std::vector<uint8_t>(resend.begin() + wgproto::init::kMac2, resend.end()),
            std::vector<uint8_t>(16, 0));

  to_node(resend, virt(3));
  ASSERT_EQ(sink_->got.size(), 1u);
  EXPECT_EQ(sink_->got.front().size(), wgproto::cookie_msg::kSize) << "another address's cookie";
  sink_->got.clear();
  EXPECT_EQ(metrics_->handshakes.load(), 0u);

  to_node(resend, virt(2));
  ASSERT_EQ(sink_->got.size(), 1u);
  EXPECT_EQ(sink_->got.front().size(), wgproto::resp::kSize);
  EXPECT_EQ(metrics_->handshakes.load(), 1u);
  pump(virt(2));
  EXPECT_EQ(tun_written().size(), 1u) << "the queued packet arrives";
}

TEST_F(ForwarderTest, TimersRunEvery250msAndSetThePeerGauge) {
  using std::chrono::milliseconds;
  add_client({"10.8.0.2/32"}, virt(2));
  fwd_->maybe_tick(now_ + milliseconds(249));
  EXPECT_EQ(metrics_->peers.load(), 0u) << "249 ms after the start";
  fwd_->maybe_tick(now_ + milliseconds(250));
  EXPECT_EQ(metrics_->peers.load(), 1u);
  table_->remove_peer(client_entry()->key);
  fwd_->maybe_tick(now_ + milliseconds(400));
  EXPECT_EQ(metrics_->peers.load(), 1u) << "150 ms after the last run";
  fwd_->maybe_tick(now_ + milliseconds(500));
  EXPECT_EQ(metrics_->peers.load(), 0u);
}

TEST_F(ForwarderTest, TimersSpendNoHandshakeOnPeersWithoutEndpoint) {
  // Both keepalives are due at once; only the peer with an endpoint can be sent its handshake.
  add_peer(3, {"10.8.0.3/32"}, std::nullopt, 25);
  add_peer(4, {"10.8.0.4/32"}, virt(4), 25);
  auto initiations = [&](uint8_t id) {
    return table_->get(base64::encode(pub(id)))->session.with([](peer::SessionState& s) {
      return s.tunnel->stats().initiations_sent;
    });
  };
  fwd_->tick_all();
  EXPECT_EQ(initiations(3), 0u);
  EXPECT_EQ(initiations(4), 1u);
  EXPECT_EQ(sink_->got.size(), 1u);
}

TEST(HandshakeLimiter, WindowsPerAddress) {
  using C = HandshakeLimiter::Clock;
  HandshakeLimiter lim;
  const C::time_point t0{std::chrono::hours(5)};
  auto a = peer::ip_key(virt(9, 1)), b = peer::ip_key(virt(10, 1));
  struct Step {
    std::string_view name;
    peer::IpKey ip;
    C::duration at;
    bool want;
  };
  std::vector<Step> steps;
  for (int i = 1; i <= 10; ++i)
    steps.push_back({"within the first ten", a, std::chrono::seconds(i - 1) / 2, true});
  steps.push_back({"11th within 10 s", a, std::chrono::milliseconds(9999), false});
  steps.push_back({"other address unaffected", b, std::chrono::milliseconds(9999), true});
  steps.push_back({"10 s after the window start", a, std::chrono::seconds(10), true});
  for (int i = 2; i <= 10; ++i)
    steps.push_back({"new window fills", a, std::chrono::seconds(11), true});
  steps.push_back({"new window full", a, std::chrono::seconds(11), false});
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(lim.allow(s.ip, t0 + s.at), s.want);
  }
}

TEST(HandshakeLimiter, FullTableDropsStaleThenOldestWindows) {
  using C = HandshakeLimiter::Clock;
  using std::chrono::microseconds;
  HandshakeLimiter lim;
  const C::time_point t0{std::chrono::hours(5)};
  auto addr = [](uint32_t i) { return peer::ip_key(peer::Endpoint::v4(0x0b000000u + i, 1)); };
  // The first address uses up its window, then the others fill the table, each a little later.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(lim.allow(addr(0), t0));
  ASSERT_FALSE(lim.allow(addr(0), t0));
  for (uint32_t i = 1; i < HandshakeLimiter::kCapacity; ++i) {
    ASSERT_TRUE(lim.allow(addr(i), t0 + microseconds(i)));
  }
  ASSERT_EQ(lim.size(), HandshakeLimiter::kCapacity);
  // Full of live windows: a new address is still served, in place of the oldest window.
  auto fresh = peer::ip_key(peer::Endpoint::v4(0x0c000001u, 1));
  EXPECT_TRUE(lim.allow(fresh, t0 + std::chrono::seconds(9)));
  EXPECT_EQ(lim.size(), HandshakeLimiter::kCapacity);
  EXPECT_TRUE(lim.allow(addr(0), t0 + std::chrono::seconds(9))) << "its window was dropped";
  EXPECT_EQ(lim.size(), HandshakeLimiter::kCapacity);
  // A known address keeps its window however full the table is.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(lim.allow(fresh, t0 + std::chrono::seconds(9)));
  EXPECT_FALSE(lim.allow(fresh, t0 + std::chrono::seconds(9)));
  // Once windows are stale they all go at the next new address.
  EXPECT_TRUE(lim.allow(peer::ip_key(peer::Endpoint::v4(0x0c000002u, 1)),
                        t0 + std::chrono::seconds(10) + microseconds(HandshakeLimiter::kCapacity)));
  EXPECT_EQ(lim.size(), 3u);
}

}  // namespace
}  // namespace vpn::wireguard
