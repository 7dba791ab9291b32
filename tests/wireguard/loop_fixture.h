// A forwarding loop wired to a real client session: the TUN device is a datagram socket pair, the
// client sits behind virtual endpoints of a private PacketHub, and the test moves datagrams. A
// fixture that sets tun_mode_ before SetUp gets a forwarder that reads and writes virtio-net
// headers on the pair.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>

#include "packet_chan/packet_hub.h"
#include "peer/peer_table.h"
#include "util/base64.h"
#include "wgproto/cookie.h"
#include "wgproto/keypair.h"
#include "wgproto/session.h"
#include "wireguard/forwarder.h"

namespace vpn::wireguard::testing {

inline crypto::SecretKey key(uint8_t i) {
  crypto::Bytes32 b;
  b.fill(i);
  return crypto::SecretKey(b);
}
inline crypto::Bytes32 pub(uint8_t i) { return *crypto::x25519_public(key(i)); }

inline peer::Endpoint virt(uint8_t host, uint16_t port = 1000) {
  return peer::Endpoint::v4(0x7f7f0000u | host, port);
}

// An IPv4 packet with a correct total length (the receiver strips padding by it).
inline std::vector<uint8_t> ipv4(std::string_view src, std::string_view dst, size_t payload = 8) {
  std::vector<uint8_t> p(20 + payload, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  uint32_t s = *peer::parse_v4_address(src), d = *peer::parse_v4_address(dst);
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(d >> (24 - 8 * i));
  }
  return p;
}

inline std::vector<uint8_t> ipv6(std::string_view src, std::string_view dst, size_t payload = 8) {
  std::vector<uint8_t> p(40 + payload, 0xcd);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  auto s = *peer::parse_v6_address(src), d = *peer::parse_v6_address(dst);
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

// A 148-byte initiation with made-up contents, its mac1 valid for the node (kNode) unless
// `bad_mac1`: what a flood from spoofed addresses sends. Only a Diffie-Hellman shows it is
// nobody's.
inline std::vector<uint8_t> forged_initiation(uint32_t seed, bool bad_mac1 = false) {
  std::vector<uint8_t> m(wgproto::init::kSize);
  for (size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (seed >> 8));
  wgproto::store32(m.data(), wgproto::kTypeInitiation);
  wgproto::store32(m.data() + wgproto::init::kSender, seed);
  wgproto::write_macs(m, wgproto::kInitiationMacs, wgproto::mac1_key_for(pub(1)), nullptr);
  if (bad_mac1) m[wgproto::init::kMac1] ^= 1;
  return m;
}

// An index that no session of the process holds now: what junk with a made-up index names.
inline uint32_t unused_index() {
  uint32_t index = 1;
  while (wgproto::index_may_be_live(index)) ++index;
  return index;
}

class CaptureSink : public packet_chan::PacketSink {
 public:
  void deliver(std::vector<uint8_t> d) override { got.push_back(std::move(d)); }
  std::deque<std::vector<uint8_t>> got;
};

class LoopFixture : public ::testing::Test {
 protected:
  static constexpr uint8_t kNode = 1, kClient = 2;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    tun_node_.reset(fds[0]);
    tun_host_.reset(fds[1]);
    table_ = std::make_shared<peer::PeerTable>();
    metrics_ = std::make_shared<Metrics>();
    acl_ = std::make_shared<AclStore>();
    fwd_ = std::make_unique<Forwarder>(key(kNode), table_, metrics_, acl_, hub_, tun_node_.get(),
                                       now_, tun_mode_);
    for (uint8_t h = 2; h < 6; ++h) {
      hub_.register_endpoint(virt(h), sink_);
      hub_.register_endpoint(virt(h, 2000), sink_);
    }
  }

  // Adds the client as a peer of the node (no endpoint: the node learns it from the handshake).
  // `routes` are IPv4 or IPv6 CIDR texts.
  void add_client(std::vector<std::string_view> routes, std::optional<peer::Endpoint> ep = {}) {
    add_peer(kClient, routes, ep);
    client_ = std::make_unique<wgproto::Session>(key(kClient), pub(kNode), std::nullopt, 0);
  }
  void add_peer(uint8_t id, std::vector<std::string_view> routes,
                std::optional<peer::Endpoint> ep = {}, uint16_t keepalive = 0) {
    std::vector<peer::V4Route> v4;
    std::vector<peer::V6Route> v6;
    for (auto r : routes) {
      if (auto c4 = peer::parse_v4_cidr(r)) {
        v4.push_back(peer::make_v4_route(*c4));
      } else {
        auto c6 = peer::parse_v6_cidr(r);
        ASSERT_TRUE(c6) << r;
        v6.push_back(peer::V6Route{c6->address, c6->prefix});
      }
    }
    table_->add_peer(key(kNode), pub(id), v4, v6, ep, keepalive);
  }
  peer::PeerTable::EntryPtr client_entry() { return table_->get(base64::encode(pub(kClient))); }

  // Client -> node datagram from `src`.
  void to_node(std::span<const uint8_t> d, peer::Endpoint src) { fwd_->receive(d, src, now_); }

  // Delivers everything the node sent to the client, and the client's answers back from `src`,
  // until both sides are quiet.
  void pump(peer::Endpoint src) {
    std::vector<uint8_t> out(65535);
    for (int rounds = 0; rounds < 20 && !sink_->got.empty(); ++rounds) {
      auto d = std::move(sink_->got.front());
      sink_->got.pop_front();
      auto r = client_->decapsulate(d, out);
      while (r.kind == wgproto::OutKind::kToNetwork) {
        to_node(std::span<const uint8_t>(out.data(), r.size), src);
        r = client_->decapsulate({}, out);
      }
      if (r.kind == wgproto::OutKind::kToTunnelV4 || r.kind == wgproto::OutKind::kToTunnelV6) {
        client_received_.emplace_back(out.begin(), out.begin() + static_cast<long>(r.size));
      }
    }
  }

  // Client sends one IP packet from `src` (a handshake first if needed).
  void client_send(const std::vector<uint8_t>& packet, peer::Endpoint src) {
    std::vector<uint8_t> out(65535);
    auto r = client_->encapsulate(packet, out);
    ASSERT_EQ(r.kind, wgproto::OutKind::kToNetwork);
    to_node(std::span<const uint8_t>(out.data(), r.size), src);
    pump(src);
  }

  // What the node wrote to its TUN device (each write whole: with a header in the header modes),
  // once it has written out what it held back.
  std::vector<std::vector<uint8_t>> tun_written() {
    fwd_->flush_tun();
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(70000);
    for (;;) {
      ssize_t n = ::recv(tun_host_.get(), buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

  TunMode tun_mode_ = TunMode::kPlain;
  packet_chan::PacketHub hub_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  UniqueFd tun_node_, tun_host_;
  std::shared_ptr<peer::PeerTable> table_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<AclStore> acl_;
  std::unique_ptr<Forwarder> fwd_;
  std::unique_ptr<wgproto::Session> client_;
  std::vector<std::vector<uint8_t>> client_received_;
  Forwarder::Clock::time_point now_ = Forwarder::Clock::time_point{} + std::chrono::hours(1);
};

}  // namespace vpn::wireguard::testing
