// Server-side cost of one join with 1,000 and 10,000 existing peers: body decoding, the join lock,
// name-collision scan, address allocation, add_peer (with its WireGuard session), the answer with
// every peer, and its write to a socket drained by another thread. New peers are removed again
// outside the timed region so the table size stays fixed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "control/dispatch.h"
#include "control/entry.h"
#include "control/handlers_peers.h"
#include "control/handlers_status.h"
#include "control/node_api.h"
#include "peer/peer_table.h"
#include "util/base64.h"
#include "util/fd.h"
#include "wireguard/acl.h"

namespace {

using namespace vpn;
using namespace vpn::control;

crypto::Bytes32 key_for(uint64_t i) {
  crypto::Bytes32 k{};
  for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
  k[31] = 0x5A;
  return k;
}

struct Node {
  explicit Node(int64_t peers, bool mesh) {
    ctx.private_key.bytes().fill(7);
    ctx.server_public_key = "E75P6uryBMf9M1j8nAByGIHRdCeBKCJ+xnTzf3/pe20=";
    ctx.vpn_network = "10.0.0.0/8";
    ctx.server_endpoint = "192.0.2.1:51820";
    ctx.mesh = mesh;
    ctx.max_peers = std::make_shared<std::atomic<uint64_t>>(1000000);
    ctx.handlers = node_handlers();
    ctx.peer_table = std::make_shared<peer::PeerTable>();
    ctx.acl_store = std::make_shared<wireguard::AclStore>();
    ctx.peers = make_peer_ops(ctx.peer_table, ctx.acl_store);
    for (int64_t i = 0; i < peers; ++i) {
      uint32_t addr = 0x0A000002 + static_cast<uint32_t>(i);
      ctx.peer_table->add_peer(ctx.private_key, key_for(static_cast<uint64_t>(i)),
                               {peer::V4Route{addr, 0xFFFFFFFF, 32}}, {},
                               peer::Endpoint::v4(0xC6336400 + (addr & 0xFF), 40000), 25);
      auto e = ctx.peer_table->get(base64::encode(key_for(static_cast<uint64_t>(i))));
      e->name.with([&](std::string& n) { n = "device-" + std::to_string(i); });
      e->version.with([](std::string& v) { v = "1.5.6"; });
      e->owner.with([&](peer::Owner& o) { o = {"dev-" + std::to_string(i), 0}; });
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    ours = UniqueFd(sv[0]);
    theirs = UniqueFd(sv[1]);
    drain = std::thread([fd = sv[1], this] {
      std::vector<char> buf(1 << 20);
      while (true) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        drained += static_cast<uint64_t>(n);
      }
    });
  }
  ~Node() {
    ::shutdown(ours.get(), SHUT_RDWR);
    drain.join();
  }

  ControlContext ctx;
  UniqueFd ours, theirs;
  std::thread drain;
  std::atomic<uint64_t> drained{0};
};

void join(benchmark::State& state, bool mesh, bool rejoin) {
  Node node(state.range(0), mesh);
  const AuthIdentity admin = AuthIdentity::admin();
  // 1: the answer is sent to a descriptor that is not a socket (/dev/null): the send fails at once
  // without copying anything, so the figure is the server's own work without the kernel's copy.
  UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const bool no_copy = state.range(1) == 1;
  const int fd = no_copy ? null_fd.get() : node.ours.get();
  uint64_t n = 1000000;
  for (auto _ : state) {
    const uint64_t id = rejoin ? 0 : n++;
    const std::string key = base64::encode(key_for(id));
    const std::string body = "{\"public_key\":\"" + key + "\",\"name\":\"new-" +
                             std::to_string(id) + "\"," +
                             "\"version\":\"1.5.6\",\"fingerprint\":\"fp\"}";
    auto r = dispatch(
        node.ctx, RouteCall{fd, "POST", "/api/v1/join", body, "192.0.2.9", admin, {}});
    if (!r && !no_copy) state.SkipWithError(r.error_text().c_str());
    if (!rejoin) {
      state.PauseTiming();
      node.ctx.peer_table->remove_peer(key);
      state.ResumeTiming();
    }
  }
  state.counters["answer_bytes"] =
      benchmark::Counter(static_cast<double>(node.ctx.join_scratch->body.size()));
}

void BM_JoinNewPeer(benchmark::State& s) { join(s, false, false); }
void BM_JoinNewPeerMesh(benchmark::State& s) { join(s, true, false); }
void BM_JoinReRegister(benchmark::State& s) { join(s, false, true); }

}  // namespace

// Arguments: existing peers; where the answer goes (0: a socket drained by another thread,
// 1: /dev/null).
BENCHMARK(BM_JoinNewPeer)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinNewPeerMesh)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinReRegister)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

namespace {

// The parts of a join, for reading the figures above.
void BM_AnswerPeerList(benchmark::State& state) {
  Node node(state.range(0), false);
  for (auto _ : state) benchmark::DoNotOptimize(peer_list_json(node.ctx, AuthIdentity::admin()));
}
void BM_AllocateAddress(benchmark::State& state) {
  Node node(state.range(0), false);
  for (auto _ : state)
    benchmark::DoNotOptimize(peer::allocate_address("10.0.0.0/8", *node.ctx.peer_table));
}
void BM_AddPeerSession(benchmark::State& state) {
  Node node(state.range(0), false);
  uint64_t n = 2000000;
  for (auto _ : state) {
    auto key = key_for(n++);
    node.ctx.peer_table->add_peer(node.ctx.private_key, key,
                                  {peer::V4Route{0x0B000001, 0xFFFFFFFF, 32}}, {}, std::nullopt,
                                  25);
    state.PauseTiming();
    node.ctx.peer_table->remove_peer(base64::encode(key));
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_AnswerPeerList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocateAddress)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddPeerSession)->Arg(10000)->Unit(benchmark::kMicrosecond);

