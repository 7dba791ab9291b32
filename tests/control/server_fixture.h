// An in-process control server on 127.0.0.1 port 0 for the server tests: an in-memory peer table,
// handlers that echo what the dispatcher handed them, and the audit file in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../common/test_support.h"
#include "control/http_server.h"
#include "control/response.h"

namespace vpn::testing {

// key -> owner device id ("" for none).
class FakePeers : public control::PeerOps {
 public:
  // No method adds a peer, so after construction the table can only shrink.
  explicit FakePeers(std::map<std::string, std::string> owners) : owners_(std::move(owners)) {}
  size_t count() const override {
    std::lock_guard l(m_);
    return owners_.size();
  }
  // An absent key gives nullopt, while a peer without an owner gives an empty string. Callers must
  // test the optional before comparing ids.
  std::optional<std::string> owner_device_id(const std::string& key) const override {
    std::lock_guard l(m_);
    auto it = owners_.find(key);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }
  // The call is recorded even when the key is unknown and the erase does nothing, so removed()
  // lists requests, not successful erasures.
  void remove_peer(const std::string& key) override {
    std::lock_guard l(m_);
    owners_.erase(key);
    removed_.push_back(key);
  }
  // Returns a copy made under the lock, so a caller can walk it and call remove_peer for each key.
  // Doing that while holding m_ would deadlock, as std::mutex is not recursive.
  std::vector<std::string> public_keys() const override {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& [k, v] : owners_) out.push_back(k);
    return out;
  }
  void remove_acl(const std::string& key) override {
    std::lock_guard l(m_);
    acl_removed_.push_back(key);
  }
  std::vector<std::string> removed() const {
    std::lock_guard l(m_);
    return removed_;
  }
  std::vector<std::string> acl_removed() const {
    std::lock_guard l(m_);
    return acl_removed_;
  }

 private:
  // Connection threads change the table while the test thread reads it. It is mutable so that the
  // const readers can lock it.
  mutable std::mutex m_;
  std::map<std::string, std::string> owners_;
  std::vector<std::string> removed_;
  std::vector<std::string> acl_removed_;
};

// A handler whose body names the route and everything the dispatcher passed on.
inline control::Handler echo(std::string route) {
  // The route is captured by copy because the handler outlives the call to echo. The body text
  // gives the full size but at most 32 bytes of content, so 65536 letters show as "body=65536:"
  // and the first 32 of them.
  return [route](const control::ControlContext& ctx, const control::RouteCall& call) {
    std::string body = "route=" + route + " method=" + std::string(call.method) +
                       " key=" + call.key + " client=" + std::string(call.client) +
                       " who=" + (call.identity.is_admin() ? "admin" : "device:" + call.identity.device_id) +
                       " body=" + std::to_string(call.body.size()) + ":" +
                       std::string(call.body.substr(0, 32));
    return control::write_response(call.fd, 200, ctx.allowed_origin, body);
  };
}

// Peer removal and shutdown have no entry here: the dispatcher answers those itself, through
// FakePeers and the shutdown callback.
inline control::Handlers echo_handlers() {
  control::Handlers h;
  h.geo = echo("geo");
  h.stun = echo("stun");
  h.peers = echo("peers");
  h.metrics = echo("metrics");
  h.topology = echo("topology");
  h.mesh_peers = echo("mesh_peers");
  h.dns_records = echo("dns_records");
  h.join = echo("join");
  h.add_peer = echo("add_peer");
  h.rekey = echo("rekey");
  h.endpoint = echo("endpoint");
  h.acl = echo("acl");
  return h;
}

struct ServerOptions {
  // Also the key that the tests sign device tokens with.
  std::string auth_token = "admin-secret";
  // Zero sets no limit: RouteTable sends over thirty requests from one address with it and expects
  // no 429.
  uint32_t rate_limit = 0;
  uint64_t max_connections = 512;
  std::optional<std::string> allowed_origin;
  bool mesh = false;
  uint64_t max_peers = 250;
  std::string listen = "127.0.0.1:0";
  std::map<std::string, std::string> peers;
  std::chrono::milliseconds deadline{10000};
  std::string server_endpoint;                             // shown on the login page
  control::OAuthHandler oauth;                              // the /auth/ routes, when set
  std::shared_ptr<control::OAuthTokenStore> oauth_tokens;  // with `oauth`
};

class TestServer {
 public:
  // The audit path goes into the environment before any server code runs. The variable belongs to
  // the whole process, so keep one TestServer alive at a time.
  explicit TestServer(const ServerOptions& o = {}) {
    ::setenv(control::kAuditPathEnv, dir_.file("audit.log").c_str(), 1);
    control::ControlParams p;
    p.control.auth_token = o.auth_token;
    p.control.rate_limit_per_min = o.rate_limit;
    p.control.max_connections = o.max_connections;
    p.control.allowed_origin = o.allowed_origin;
    p.control.max_peers = o.max_peers;
    p.mesh = o.mesh;
    peers_ = std::make_shared<FakePeers>(o.peers);
    p.peers = peers_;
    p.handlers = echo_handlers();
    p.server_endpoint = o.server_endpoint;
    p.oauth = o.oauth;
    p.oauth_tokens = o.oauth_tokens;
    // Only counts the call, so the server keeps running after a shutdown request and the
    // destructor stops it as usual.
    p.start_remote_shutdown = [this] { shutdowns_.fetch_add(1); };
    ctx_ = control::build_context(std::move(p));
    ctx_->limits.request_deadline = o.deadline;
    auto fd = control::bind_listener(o.listen);
    EXPECT_TRUE(fd.ok()) << fd.error_text();
    // With port 0 the kernel chooses, so the real port is read back here, before the descriptor
    // moves into the server.
    port_ = control::bound_port(fd->get());
    server_ = std::make_shared<control::ControlServer>(ctx_, std::move(*fd));
    thread_ = std::thread([s = server_] { s->serve(); });
  }
  ~TestServer() {
    // join() waits for serve() to return, so stop() has to come first.
    server_->stop();
    thread_.join();
    // Connection threads are detached; wait for them before the test's state goes.
    EXPECT_TRUE(wait_until([&] { return server_->live_connections() == 0; },
                           std::chrono::seconds(15)));
    ::unsetenv(control::kAuditPathEnv);
  }

  uint16_t port() const { return port_; }
  std::string audit() const { return read_file(dir_.file("audit.log")); }
  control::ControlContext& ctx() { return *ctx_; }
  FakePeers& peers() { return *peers_; }
  control::ControlServer& server() { return *server_; }
  int shutdowns() const { return shutdowns_.load(); }

 private:
  // Declared first and so destroyed last: the folder outlives the server members.
  TempDir dir_;
  std::shared_ptr<FakePeers> peers_;
  std::shared_ptr<control::ControlContext> ctx_;
  std::shared_ptr<control::ControlServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<int> shutdowns_{0};
};

// The expected bytes of a framed JSON response, written out independently of build_response.
inline std::string framed(const std::string& status_line, const std::string& body,
                          const std::optional<std::string>& origin = std::nullopt) {
  std::string out = "HTTP/1.1 " + status_line + "\r\ncontent-type: application/json\r\n" +
                    "content-length: " + std::to_string(body.size()) + "\r\n";
  // The CORS lines sit between content-length and connection. Their order matters, because the
  // tests compare whole responses.
  if (origin) {
    out += "access-control-allow-origin: " + *origin +
           "\r\nvary: origin\r\naccess-control-allow-headers: authorization,content-type\r\n"
           "access-control-allow-methods: GET,POST,PUT,DELETE,OPTIONS\r\n";
  }
  return out + "connection: close\r\n\r\n" + body;
}

}  // namespace vpn::testing
