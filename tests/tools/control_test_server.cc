// A control server without the rest of the node, for end-to-end scripts and the benchmark. Runs
// the real start path (bind with fallback, port, log lines, context, accept loop) with an
// in-memory peer table and three read routes:
//   GET /api/v1/peers    "[]"
//   GET /api/v1/metrics  the seven counter lines, all 0
//   GET /api/v1/stun     {"endpoint":"","last_update":0,"discoveries":0,"failures":0}
// Options (all optional):
//   --listen TEXT --token TEXT --rate-limit N --max-connections N --origin TEXT --mesh
//   --billing-api URL --verify-device-tokens --cache-secs N --server-id TEXT --max-peers N
// The audit file is VPN_AUDIT_LOG (default /var/log/vpn-audit.log).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "control/http_server.h"
#include "control/response.h"

namespace {

using vpn::control::ControlContext;
using vpn::control::RouteCall;

class MemoryPeers : public vpn::control::PeerOps {
 public:
  size_t count() const override {
    std::lock_guard l(m_);
    return owners_.size();
  }
  std::optional<std::string> owner_device_id(const std::string& key) const override {
    std::lock_guard l(m_);
    auto it = owners_.find(key);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }
  void remove_peer(const std::string& key) override {
    std::lock_guard l(m_);
    owners_.erase(key);
  }
  std::vector<std::string> public_keys() const override {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& kv : owners_) out.push_back(kv.first);
    return out;
  }
  void remove_acl(const std::string&) override {}
  void add(std::string key, std::string owner) {
    std::lock_guard l(m_);
    owners_[std::move(key)] = std::move(owner);
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> owners_;
};

vpn::control::Handler fixed(std::string body) {
  return [body](const ControlContext& ctx, const RouteCall& call) {
    return vpn::control::write_response(call.fd, 200, ctx.allowed_origin, body);
  };
}

}  // namespace

int main(int argc, char** argv) {
  vpn::control::ControlParams p;
  p.control.listen = "127.0.0.1:0";
  p.control.auth_token = "test-admin-token";
  auto peers = std::make_shared<MemoryPeers>();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") p.control.listen = next();
    else if (a == "--token") p.control.auth_token = next();
    else if (a == "--rate-limit") p.control.rate_limit_per_min = std::stoul(next());
    else if (a == "--max-connections") p.control.max_connections = std::stoull(next());
    else if (a == "--origin") p.control.allowed_origin = next();
    else if (a == "--mesh") p.mesh = true;
    else if (a == "--billing-api") p.control.billing_api = next();
    else if (a == "--verify-device-tokens") p.control.verify_device_tokens = true;
    else if (a == "--cache-secs") p.control.device_verify_cache_secs = std::stoull(next());
    else if (a == "--server-id") p.control.server_id = next();
    else if (a == "--max-peers") p.control.max_peers = std::stoull(next());
    else if (a == "--peer") {  // key=owner
      std::string kv = next();
      size_t eq = kv.find('=');
      peers->add(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  p.peers = peers;
  p.handlers.peers = fixed("[]");
  p.handlers.metrics = fixed(
      "vpn_peers_total 0\nvpn_tx_bytes_total 0\nvpn_rx_bytes_total 0\nvpn_encrypt_errors_total 0\n"
      "vpn_decrypt_errors_total 0\nvpn_handshakes_total 0\nvpn_relay_bytes_total 0\n");
  p.handlers.stun = fixed("{\"endpoint\":\"\",\"last_update\":0,\"discoveries\":0,\"failures\":0}");
  vpn::control::run_control_server(std::move(p));
}
