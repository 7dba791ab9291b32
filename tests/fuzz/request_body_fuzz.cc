// Fuzzes the request bodies of the endpoint handlers through the dispatcher: join, add peer,
// rekey, endpoint update and ACL PUT, as Admin or as a device. Properties: no crash; every answer
// is one of the documented codes with a JSON body; a 400 answer leaves the peer table and the
// access rules exactly as they were; the body decoders refuse raw invalid UTF-8 without crashing.
// Byte 0: bits 0-2 pick the route, bit 3 the caller (Admin or device "dev-a").
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "control/bodies.h"
#include "control/dispatch.h"
#include "control/entry.h"
#include "control/handlers_peers.h"
#include "control/handlers_status.h"
#include "control/node_api.h"
#include "peer/peer_table.h"
#include "util/fd.h"
#include "util/utf8.h"
#include "wireguard/acl.h"

using namespace vpn;
using namespace vpn::control;

namespace {

const char* const kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

struct Route {
  const char* method;
  const char* path;
};
constexpr Route kRoutes[] = {
    {"POST", "/api/v1/join"},
    {"POST", "/api/v1/peers"},
    {"POST", "/api/v1/rekey"},
    {"POST", "/api/v1/peers/AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3D/endpoint"},
    {"PUT", "/api/v1/peers/AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3D/acl"},
    {"POST", "/api/v1/join"},
    {"PUT", "/api/v1/peers/other/acl"},
    {"POST", "/api/v1/rekey"},
};

ControlContext make_context() {
  ControlContext ctx;
  ctx.private_key.bytes().fill(7);
  ctx.server_public_key = "E75P6uryBMf9M1j8nAByGIHRdCeBKCJ+xnTzf3/pe20=";
  ctx.vpn_network = "10.8.0.0/29";  // small, so the pool runs out under fuzzing
  ctx.address_v6 = "fd00::1/64";
  ctx.vpn_network_v6 = "fd00::/64";
  ctx.server_endpoint = "192.0.2.1:51820";
  ctx.mesh = true;
  ctx.allow_advertise_routes = true;
  ctx.max_peers = std::make_shared<std::atomic<uint64_t>>(4);
  ctx.handlers = node_handlers();
  ctx.start_remote_shutdown = [] {};
  return ctx;
}

// The state a refused request must not change.
std::string state(const ControlContext& ctx) {
  std::string s = peer_list_json(ctx, AuthIdentity::admin());
  ctx.acl_store->rules_v4.for_each(
      [&](const std::string& k, const std::vector<wireguard::AclRuleV4>& rules) {
        s += "|" + k + ":" + std::to_string(rules.size());
        for (const auto& r : rules)
          s += "," + std::to_string(r.network) + "/" + std::to_string(r.mask);
        return true;
      });
  return s;
}

std::string read_answer(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static ControlContext ctx = make_context();
  const Route& route = kRoutes[data[0] & 7];
  const bool admin = (data[0] & 8) == 0;
  const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);

  // The decoders on raw bytes: invalid UTF-8 inside strings must be refused.
  auto j = parse_join_req(raw);
  (void)parse_add_peer_req(raw);
  (void)parse_rekey_req(raw);
  (void)parse_endpoint_req(raw);
  (void)parse_acl_req(raw);
  if (j && !is_valid_utf8(j->public_key + j->name + j->version + j->fingerprint)) std::abort();

  // A fresh table with one device peer and one Admin peer for every input.
  ctx.peer_table = std::make_shared<peer::PeerTable>();
  ctx.acl_store = std::make_shared<wireguard::AclStore>();
  ctx.peers = make_peer_ops(ctx.peer_table, ctx.acl_store);
  crypto::Bytes32 k1, k2;
  k1.fill(1);
  k2.fill(2);
  ctx.peer_table->add_peer(ctx.private_key, k1,
                           {peer::make_v4_route(*peer::parse_v4_cidr("10.8.0.2/32"))}, {},
                           std::nullopt, 25);
  ctx.peer_table->get(kKey1)->owner.with([](peer::Owner& o) { o = {"dev-a", 0}; });
  ctx.peer_table->add_peer(ctx.private_key, k2,
                           {peer::make_v4_route(*peer::parse_v4_cidr("10.9.0.0/16"))}, {},
                           std::nullopt, 0);
  ctx.acl_store->rules_v4.insert(kKey1, {{0x0A000000, 0xFF000000, false}});

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  UniqueFd ours(sv[0]), theirs(sv[1]);
  int big = 4 << 20;
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

  const std::string before = state(ctx);
  const std::string body = to_utf8_lossy(raw);  // what the connection thread hands on
  AuthIdentity who =
      admin ? AuthIdentity::admin() : AuthIdentity{AuthIdentity::Kind::Device, "dev-a", 0};
  auto written =
      dispatch(ctx, RouteCall{ours.get(), route.method, route.path, body, "192.0.2.9", who, {}});
  if (!written) std::abort();
  const std::string answer = read_answer(theirs.get());
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) std::abort();
  const int status = std::atoi(answer.substr(9, 3).c_str());
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) std::abort();
  const std::string reply = answer.substr(split + 4);
  switch (status) {
    case 200:
    case 201:
    case 400:
    case 403:
    case 404:
    case 500:
    case 503:
      break;
    default:
      std::abort();
  }
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  if (status == 400 && state(ctx) != before) std::abort();
  return 0;
}
