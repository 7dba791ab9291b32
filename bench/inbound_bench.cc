// The forwarding loop's inbound path, one datagram at a time, with 1, 100 and 1,000 peers:
//   junk initiation     a 148-byte initiation with a wrong mac1 from a new address (dropped)
//   junk transport      a transport message naming no session, from a new address (dropped)
//   cookie reply        an initiation with a valid mac1 while the node is under load: the reply
//   initiation          a peer's real initiation from a new address: gate, limiter, one DH, the
//                       session's answer
// What a flood from spoofed addresses costs the data-plane thread per datagram. The node here has
// no UDP socket, so replies cost no system call.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include "packet_chan/packet_hub.h"
#include "peer/peer_table.h"
#include "util/fd.h"
#include "wgproto/cookie.h"
#include "wgproto/session.h"
#include "wireguard/forwarder.h"

namespace {

using namespace vpn;

crypto::SecretKey key(uint32_t i) {
  crypto::Bytes32 b{};
  for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 7 + j + (i >> 8));
  return crypto::SecretKey(b);
}

struct Node {
  explicit Node(int peers) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    tun_a.reset(fds[0]);
    tun_b.reset(fds[1]);
    table = std::make_shared<peer::PeerTable>();
    fwd = std::make_unique<wireguard::Forwarder>(
        node_key, table, std::make_shared<wireguard::Metrics>(),
        std::make_shared<wireguard::AclStore>(), hub, tun_a.get(), now);
    for (int i = 0; i < peers; ++i) {
      const uint32_t host = 0x0a080002u + static_cast<uint32_t>(i);
      table->add_peer(node_key, *crypto::x25519_public(key(1000 + static_cast<uint32_t>(i))),
                      {peer::make_v4_route(*peer::parse_v4_cidr(peer::v4_text(host) + "/32"))}, {},
                      std::nullopt, 0);
    }
  }
  std::vector<uint8_t> initiation(bool valid_mac1, uint32_t seed) const {
    std::vector<uint8_t> m(wgproto::init::kSize);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + i * 13);
    wgproto::store32(m.data(), wgproto::kTypeInitiation);
    wgproto::write_macs(m, wgproto::kInitiationMacs, wgproto::mac1_key_for(node_public), nullptr);
    if (!valid_mac1) m[wgproto::init::kMac1] ^= 1;
    return m;
  }

  crypto::SecretKey node_key = key(1);
  crypto::Bytes32 node_public = *crypto::x25519_public(node_key);
  packet_chan::PacketHub hub;
  UniqueFd tun_a, tun_b;
  std::shared_ptr<peer::PeerTable> table;
  wireguard::Forwarder::Clock::time_point now{std::chrono::hours(1)};
  std::unique_ptr<wireguard::Forwarder> fwd;
};

peer::Endpoint spoofed(uint32_t i) { return peer::Endpoint::v4(0x0a630000u + (i & 0xffff), 999); }

void BM_JunkInitiation(benchmark::State& state) {
  Node node(static_cast<int>(state.range(0)));
  const auto msg = node.initiation(false, 5);
  uint32_t i = 0;
  for (auto _ : state) node.fwd->receive(msg, spoofed(i++), node.now);
}
BENCHMARK(BM_JunkInitiation)->Arg(1)->Arg(100)->Arg(1000);

void BM_JunkTransport(benchmark::State& state) {
  Node node(static_cast<int>(state.range(0)));
  std::vector<uint8_t> msg(96, 0x5a);
  wgproto::store32(msg.data(), wgproto::kTypeTransport);
  uint32_t i = 0;
  for (auto _ : state) {
    wgproto::store32(msg.data() + 4, i);
    node.fwd->receive(msg, spoofed(i++), node.now);
  }
}
BENCHMARK(BM_JunkTransport)->Arg(1)->Arg(100)->Arg(1000);

void BM_CookieReplyUnderLoad(benchmark::State& state) {
  Node node(static_cast<int>(state.range(0)));
  const auto msg = node.initiation(true, 9);
  // Put the node under load first; each further initiation then earns a cookie reply.
  for (uint32_t i = 0; i < 200; ++i) node.fwd->receive(msg, spoofed(i), node.now);
  uint32_t i = 200;
  for (auto _ : state) node.fwd->receive(msg, spoofed(i++), node.now);
}
BENCHMARK(BM_CookieReplyUnderLoad)->Arg(1)->Arg(100)->Arg(1000);

void BM_PeerInitiationFromNewAddress(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  Node node(peers);
  // The last peer added initiates, each round from another address, with a fresh session (a new
  // timestamp and no flood window of its own).
  const auto client_key = key(1000 + static_cast<uint32_t>(peers - 1));
  std::vector<uint8_t> out(65535);
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x45;
  packet[3] = 40;
  uint32_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    wgproto::Session client(client_key, node.node_public, std::nullopt, 0);
    auto r = client.encapsulate(packet, out);
    std::vector<uint8_t> msg(out.begin(), out.begin() + static_cast<long>(r.size));
    node.now += std::chrono::seconds(1);
    // Past the session's 20 ms flood window and into the next timestamp step.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    state.ResumeTiming();
    node.fwd->receive(msg, spoofed(i++), node.now);
  }
}
BENCHMARK(BM_PeerInitiationFromNewAddress)->Arg(1)->Arg(100)->Arg(1000)->Iterations(100);

}  // namespace
