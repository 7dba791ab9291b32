// The cost of the durable state: one join and one removal through the dispatcher with 100 and
// 10,000 existing peers, without a store (0) and with the SQLite file store (1) in a folder under
// $TMPDIR (default /tmp; its file system decides what a sync costs); and the start-up work with
// 10,000 stored peers (open the file, load, add every peer with a fresh session and its rules;
// BM_StartLoad: the file's part alone).
// Answers go to /dev/null: the figures are the server's own work without the kernel's copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "control/dispatch.h"
#include "control/entry.h"
#include "control/node_api.h"
#include "control/state_sync.h"
#include "peer/peer_table.h"
#include "store/store.h"
#include "util/base64.h"
#include "util/fd.h"
#include "wireguard/acl.h"

namespace {

using namespace vpn;
using namespace vpn::control;

crypto::Bytes32 key_for(uint64_t i) {
  crypto::Bytes32 k{};
  for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
  k[31] = 0x6B;
  return k;
}

// A scratch folder, removed with everything in it.
struct ScratchDir {
  ScratchDir() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/vpn-state-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

std::unique_ptr<store::StateStore> open_or_die(const std::string& path) {
  auto s = store::open_sqlite_store(path);
  if (!s) std::abort();
  return std::move(*s);
}

// A node with `peers` joined devices (each with a name, version, owner and one access rule), in
// its table and, with a store, in the file as well.
struct Node {
  Node(int64_t peers, bool with_store) {
    ctx.private_key.bytes().fill(7);
    ctx.server_public_key = "E75P6uryBMf9M1j8nAByGIHRdCeBKCJ+xnTzf3/pe20=";
    ctx.vpn_network = "10.0.0.0/8";
    ctx.server_endpoint = "192.0.2.1:51820";
    ctx.max_peers = std::make_shared<std::atomic<uint64_t>>(1000000);
    ctx.handlers = node_handlers();
    ctx.peer_table = std::make_shared<peer::PeerTable>();
    ctx.acl_store = std::make_shared<wireguard::AclStore>();
    ctx.peers = make_peer_ops(ctx.peer_table, ctx.acl_store);
    store::Change initial;
    for (int64_t i = 0; i < peers; ++i) {
      const uint32_t addr = 0x0A000002 + static_cast<uint32_t>(i);
      auto e = peer::make_peer_entry(ctx.private_key, key_for(static_cast<uint64_t>(i)),
                                     {peer::V4Route{addr, 0xFFFFFFFF, 32}}, {}, std::nullopt, 25);
      e->name.with([&](std::string& n) { n = "device-" + std::to_string(i); });
      e->version.with([](std::string& v) { v = "1.5.6"; });
      e->owner.with([&](peer::Owner& o) { o = {"dev-" + std::to_string(i), 1900000000}; });
      std::vector<wireguard::AclRuleV4> rules{{0x0A000000, 0xFF000000, false}};
      initial.steps.push_back(store::PutPeer{stored_peer(*e)});
      initial.steps.push_back(store::SetRules{stored_rules(e->key, rules, {})});
      ctx.acl_store->rules_v4.insert(e->key, std::move(rules));
      ctx.peer_table->insert_entry(std::move(e));
    }
    if (with_store) {
      auto s = open_or_die(dir.path + "/state.db");
      if (!s->apply(initial)) std::abort();
      ctx.state = std::make_shared<StateWriter>(std::move(s));
    }
  }

  Result<void> call(std::string_view method, const std::string& path, const std::string& body) {
    return dispatch(ctx, RouteCall{null_fd.get(), method, path, body, "192.0.2.9",
                                   AuthIdentity::admin(), {}});
  }
  Result<void> join(const std::string& key, uint64_t id) {
    return call("POST", "/api/v1/join",
                "{\"public_key\":\"" + key + "\",\"name\":\"new-" + std::to_string(id) +
                    "\",\"version\":\"1.5.6\"}");
  }
  Result<void> remove(const std::string& key) {
    std::string path = "/api/v1/peers/";
    for (char c : key) {
      if (c == '+') path += "%2B";
      else if (c == '/') path += "%2F";
      else if (c == '=') path += "%3D";
      else path.push_back(c);
    }
    return call("DELETE", path, "");
  }

  ScratchDir dir;
  ControlContext ctx;
  UniqueFd null_fd{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
};

// The answer to /dev/null fails its send at once (not a socket): that is the only error expected.
bool changed(const Node& node, const std::string& key, bool present) {
  return (node.ctx.peer_table->get(key) != nullptr) == present;
}

void BM_Join(benchmark::State& state) {
  Node node(state.range(0), state.range(1) == 1);
  uint64_t n = 1000000;
  for (auto _ : state) {
    const uint64_t id = n++;
    const std::string key = base64::encode(key_for(id));
    (void)node.join(key, id);
    state.PauseTiming();
    if (!changed(node, key, true)) state.SkipWithError("join not applied");
    (void)node.remove(key);
    state.ResumeTiming();
  }
}

void BM_Remove(benchmark::State& state) {
  Node node(state.range(0), state.range(1) == 1);
  uint64_t n = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t id = n++;
    const std::string key = base64::encode(key_for(id));
    (void)node.join(key, id);
    state.ResumeTiming();
    (void)node.remove(key);
    state.PauseTiming();
    if (!changed(node, key, false)) state.SkipWithError("removal not applied");
    state.ResumeTiming();
  }
}

// Start-up with `range(0)` stored peers, each with one access rule: open, load, restore.
void BM_StartRestore(benchmark::State& state) {
  Node stored(state.range(0), true);
  const std::string path = stored.dir.path + "/state.db";
  crypto::SecretKey node_key;
  node_key.bytes().fill(7);
  for (auto _ : state) {
    auto table = std::make_shared<peer::PeerTable>();
    auto acl = std::make_shared<wireguard::AclStore>();
    auto s = open_or_die(path);
    auto restored = restore_state(*s, *table, *acl, node_key);
    if (!restored || restored->peers != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("restore failed");
    }
    state.PauseTiming();
    table.reset();  // freeing 10,000 entries is not start-up work
    acl.reset();
    state.ResumeTiming();
  }
}

// The file's part of BM_StartRestore: open and load, no table.
void BM_StartLoad(benchmark::State& state) {
  Node stored(state.range(0), true);
  const std::string path = stored.dir.path + "/state.db";
  for (auto _ : state) {
    auto s = open_or_die(path);
    auto loaded = s->load();
    if (!loaded || loaded->peers.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("load failed");
    }
  }
}

}  // namespace

// Arguments: existing peers; 0 without a store, 1 with the SQLite file store.
BENCHMARK(BM_Join)->ArgsProduct({{100, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Remove)->ArgsProduct({{100, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartRestore)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartLoad)->Arg(10000)->Unit(benchmark::kMillisecond);
