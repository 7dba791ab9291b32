// An in-process control server on 127.0.0.1 port 0 with the node's real handlers and shared
// objects (PeerTable, Metrics, AclStore, StunStatus); requests go over raw loopback sockets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "../common/test_support.h"
#include "control/entry.h"
#include "control/handlers_peers.h"
#include "control/handlers_status.h"
#include "control/http_server.h"
#include "control/node_api.h"
#include "peer/peer_table.h"
#include "stun/stun.h"
#include "wireguard/acl.h"
#include "wireguard/metrics.h"

namespace vpn::testing {

// The node's private key in these tests: 32 bytes of 0x07. Its public key, computed with Python's
// cryptography package: E75P6uryBMf9M1j8nAByGIHRdCeBKCJ+xnTzf3/pe20=
inline const std::string kNodePublic = "E75P6uryBMf9M1j8nAByGIHRdCeBKCJ+xnTzf3/pe20=";
// Serves as the node's auth_token, as the default bearer token of call(), and as the signing key
// of the device tokens in the join tests, so these uses must stay in step.
inline const std::string kAdmin = "admin-secret";

// Keys of 32 equal bytes (1..5), standard base64.
inline const std::string kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// Audit lines show the first eight characters of a key, AgICAgIC for this one, so test keys need
// to differ within them.
inline const std::string kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
inline const std::string kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
inline const std::string kKey4 = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";
inline const std::string kKey5 = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=";

// TestNode reads these while it is being built; changing them later has no effect on a running
// node.
struct NodeOptions {
  bool mesh = false;
  bool exit_node = false;
  uint64_t max_peers = 250;
  std::string vpn_network = "10.8.0.0/24";
  // The node's own address with its prefix length, such as fd00::1/64. If unset, join answers
  // carry no address_v6.
  std::optional<std::string> address_v6;
  std::optional<std::string> vpn_network_v6;
  std::string server_endpoint = "198.51.100.1:51820";
  std::string billing_api;
  bool allow_routes = false;
  std::shared_ptr<store::StateStore> state_store;
};

// A status of 0 means the response was too short to hold a status code.
struct Reply {
  int status = 0;
  std::string body;
};

// Status code and body of a raw response (the framing is pinned by the control core's own tests).
inline Reply parse_reply(const std::string& raw) {
  Reply r;
  // "HTTP/1.1 " is nine characters, so the code sits at offsets 9 to 11. The size check matters
  // because substr throws when its start lies past the end.
  if (raw.size() >= 12) r.status = std::atoi(raw.substr(9, 3).c_str());
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

// The server runs on its own thread, and its handlers work on the same objects as the public
// pointers, so a test can prepare or inspect state directly without a request.
class TestNode {
 public:
  // The audit path is a process-wide variable: with several nodes alive it names the directory of
  // the one built last, until a node's destructor clears it.
  explicit TestNode(const NodeOptions& o = {}) {
    ::setenv(control::kAuditPathEnv, dir_.file("audit.log").c_str(), 1);
    table = std::make_shared<peer::PeerTable>();
    metrics = std::make_shared<wireguard::Metrics>();
    acl = std::make_shared<wireguard::AclStore>();
    stun_status = std::make_shared<stun::StunStatus>();
    control::ControlParams p;
    p.control.auth_token = kAdmin;
    p.control.rate_limit_per_min = 0;
    p.control.max_peers = o.max_peers;
    p.control.billing_api = o.billing_api;
    p.mesh = o.mesh;
    p.exit_node = o.exit_node;
    p.vpn_network = o.vpn_network;
    p.vpn_network_v6 = o.vpn_network_v6;
    p.address_v6 = o.address_v6;
    p.server_endpoint = o.server_endpoint;
    // Must match kNodePublic and the HMAC key behind the expected device id in the join tests.
    p.private_key.bytes().fill(7);
    p.peers = control::make_peer_ops(table, acl);
    p.state_store = o.state_store;
    p.handlers = control::node_handlers();
    // Counts the request instead of shutting anything down. The lambda holds this, so the node has
    // to outlive the server's work.
    p.start_remote_shutdown = [this] { shutdowns.fetch_add(1); };
    ctx_ = control::build_context(std::move(p));
    // What attach_node does, without its background threads.
    ctx_->peer_table = table;
    // These pointers are set before the serving thread starts, so no handler can see them empty.
    ctx_->metrics = metrics;
    ctx_->acl_store = acl;
    ctx_->stun_state = stun_status;
    ctx_->allow_advertise_routes = o.allow_routes;
    auto fd = control::bind_listener("127.0.0.1:0");
    EXPECT_TRUE(fd.ok()) << fd.error_text();
    // The port is read here because the next line moves the descriptor away.
    port_ = control::bound_port(fd->get());
    server_ = std::make_shared<control::ControlServer>(ctx_, std::move(*fd));
    thread_ = std::thread([s = server_] { s->serve(); });
  }
  ~TestNode() {
    // The thread must be joined before its member is destroyed, or the program terminates.
    // Connections can outlast serve(), so their count is awaited too, while the objects their
    // handlers use still exist.
    server_->stop();
    thread_.join();
    EXPECT_TRUE(
        wait_until([&] { return server_->live_connections() == 0; }, std::chrono::seconds(15)));
    ::unsetenv(control::kAuditPathEnv);
  }

  std::string raw(const std::string& request) { return exchange(port_, request); }

  // An empty token sends no Authorization header and an empty body no Content-Length.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = kAdmin) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse_reply(raw(req));
  }

  std::string audit() const { return read_file(dir_.file("audit.log")); }
  // Audit file lines without their time stamp: "event\tip\tdetail".
  std::vector<std::string> audit_events() const {
    std::vector<std::string> out;
    std::istringstream in(audit());
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      // Drops the text up to the first tab; a line without a tab is kept whole, so it shows up in
      // the comparison.
      out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
  }
  void clear_audit() { write_file(dir_.file("audit.log"), ""); }
  // The live context of the running server, through which a test can change the peer limit between
  // requests.
  control::ControlContext& ctx() { return *ctx_; }

  std::shared_ptr<peer::PeerTable> table;
  std::shared_ptr<wireguard::Metrics> metrics;
  std::shared_ptr<wireguard::AclStore> acl;
  std::shared_ptr<stun::StunStatus> stun_status;
  std::atomic<int> shutdowns{0};

 private:
  // Declared ahead of the context and server, so it is destroyed after them.
  TempDir dir_;
  std::shared_ptr<control::ControlContext> ctx_;
  std::shared_ptr<control::ControlServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// A peer entry field read back for assertions.
inline std::string peer_name(const peer::PeerTable& t, const std::string& key) {
  auto e = t.get(key);
  // The lambda returns by value, so the copy is made inside with() and no reference to the field
  // escapes.
  return e ? e->name.with([](const std::string& s) { return s; }) : "<none>";
}
inline peer::Owner peer_owner(const peer::PeerTable& t, const std::string& key) {
  auto e = t.get(key);
  return e ? e->owner.with([](const peer::Owner& o) { return o; }) : peer::Owner{"<none>", 0};
}

}  // namespace vpn::testing
