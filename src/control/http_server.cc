// The control server path, in order:
//   listener: bind the configured address (fallback 127.0.0.1:0), publish the port, log
//   accept loop: fixed 503 at the connection limit, else one detached thread per connection
//   connection: receive timeout, request line, OPTIONS preflight, header lines with their limits,
//     client address, rate limit, OAuth pre-route, bearer token and authentication, body length,
//     body, deadline, dispatch; any input/output error ends in the fixed 500 response.
#include "control/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "control/dispatch.h"
#include "control/jwt.h"
#include "control/request.h"
#include "control/response.h"
#include "control/shutdown.h"
#include "util/base64.h"
#include "util/env.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/utf8.h"

namespace vpn::control {
namespace {

// Port 0 lets the kernel pick a free port, so this fallback does not depend on a particular port
// being free. It serves both a blank listen setting and a configured address that cannot be bound.
constexpr std::string_view kFallbackListen = "127.0.0.1:0";

// Stays 0 until run_control_server has bound its listener. The relaxed accesses carry this number
// alone and order no other data; the full address has its own mutex.
std::atomic<uint16_t> g_control_port{0};

// Opens, binds and listens on one resolved address. Each early return closes the socket through
// UniqueFd, and the error text is built before that close could change errno.
Result<UniqueFd> bind_one(const addrinfo& ai) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return Error{std::strerror(errno)};
  // Lets a restarted server bind its port again while old connections linger in TIME_WAIT. The
  // result is ignored, since bind reports the failure that matters.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) return Error{std::strerror(errno)};
  if (::listen(fd.get(), 128) != 0) return Error{std::strerror(errno)};
  return fd;
}

// Connection threads get a 512 KiB stack instead of the default 8 MiB: the C library keeps a
// cache of freed stacks by total size, so small stacks are reused instead of mapped per connection.
constexpr size_t kConnectionStackBytes = 512 * 1024;

// Callers get no failure to handle: if the thread cannot start, the process ends. That is why
// serve() can count a connection beforehand without a path that takes the count back.
template <typename Body>
void spawn_connection_thread(Body body) {
  if (!spawn_detached(std::move(body), kConnectionStackBytes)) fatal("failed to spawn thread");
}

// A refusal is a completed answer, so the result is an error only if writing it fails. Callers
// return it directly, and serve_connection then sends no second response.
Result<void> refuse(const ControlContext& ctx, int fd, const Refusal& r) {
  return write_response(fd, r.status, ctx.allowed_origin, error_body(r.error));
}

}  // namespace

uint16_t control_port() { return g_control_port.load(std::memory_order_relaxed); }

namespace {
std::mutex g_control_address_mutex;  // guards g_control_address
std::optional<sockaddr_storage> g_control_address;
}  // namespace

// Returns a copy made under the lock, so the caller can use it while another thread publishes.
std::optional<sockaddr_storage> control_connect_address() {
  std::lock_guard lock(g_control_address_mutex);
  return g_control_address;
}

// If the address cannot be read or is neither IPv4 nor IPv6, the previously published value stays
// as it was.
void publish_control_address(int listener_fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
  } else {
    return;
  }
  // The address is complete before the lock is taken, so readers see the old value or the new one,
  // never a half-edited one.
  std::lock_guard lock(g_control_address_mutex);
  g_control_address = addr;
}

// Asks the socket rather than the configuration, because with port 0 only the kernel knows the
// number. The port is stored in network byte order, hence ntohs.
uint16_t bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

Result<UniqueFd> bind_listener(const std::string& listen) {
  // "host:port", or "[v6]:port" for an IPv6 literal.
  std::string host, port;
  if (listen.starts_with('[')) {
    // For "[::1]:8080" the "]:" is at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6, "8080".
    size_t close = listen.find("]:");
    if (close == std::string::npos) return Error{"invalid socket address"};
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    // Splits at the last colon: "localhost:8080" gives "localhost" and "8080". Without any colon
    // there is no port, and the text is rejected.
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return Error{"invalid socket address"};
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  auto port_value = parse_unsigned(port, 65535);
  if (!port_value) return Error{"invalid port value"};
  addrinfo hints{};
  // Leaves the family open, so a name may resolve to both IPv4 and IPv6 addresses, tried below in
  // the resolver's order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is passed as digits, so no lookup of service names is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(*port_value);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the real cause is in errno; the other codes have their own resolver text.
  if (rc != 0) return Error{rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)};
  // Frees the whole result list on each return path below, so the loop may walk it through the
  // plain pointer.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  if (found == nullptr) return Error{"could not resolve to any addresses"};
  Error last{"could not resolve to any addresses"};
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = bind_one(*ai);
    if (fd) return std::move(*fd);
    // Only the latest failure is kept. If no address binds, the caller sees the error of the last
    // one tried.
    last = fd.error();
  }
  return last;
}

std::shared_ptr<ControlContext> build_context(ControlParams params) {
  auto ctx = std::make_shared<ControlContext>();
  // Refers into params, so params.control must not be moved from in this function; the other
  // members are moved out one by one.
  const config::ControlConfig& c = params.control;
  ctx->server_id = c.server_id.value_or("");
  ctx->billing_api = c.billing_api.value_or("");
  if (auto pub = crypto::x25519_public(params.private_key)) {
    ctx->server_public_key = base64::encode(*pub);
  }
  ctx->private_key = params.private_key;
  // Clears this function's copy of the key. It has to come after both the public key derivation
  // and the copy into the context, which still need the bytes.
  crypto::wipe(params.private_key.data(), 32);
  ctx->vpn_network = std::move(params.vpn_network);
  ctx->vpn_network_v6 = std::move(params.vpn_network_v6);
  ctx->address_v6 = std::move(params.address_v6);
  ctx->server_endpoint = std::move(params.server_endpoint);
  ctx->exit_node = params.exit_node;
  ctx->allowed_origin = c.allowed_origin;
  ctx->mesh = params.mesh;
  ctx->max_connections = c.max_connections;
  // Configured in hours, kept in seconds: 24 becomes 86400.
  ctx->peer_ttl_secs = c.peer_ttl_hours * 3600;

  ctx->peer_table = std::move(params.peer_table);
  ctx->metrics = std::move(params.metrics);
  ctx->acl_store = std::move(params.acl_store);
  ctx->stun_state = std::move(params.stun_state);
  ctx->peers = std::move(params.peers);
  ctx->state = std::make_shared<StateWriter>(std::move(params.state_store));
  ctx->audit = std::make_shared<AuditLog>(AuditLog::configured_path());
  // A limit of 0 leaves rate_limiter null, and handle_connection then skips the check altogether.
  if (c.rate_limit_per_min != 0) {
    ctx->rate_limiter =
        std::make_shared<RateLimiter>(c.rate_limit_per_min, std::chrono::steady_clock::now());
  }
  ctx->auth.auth_token = std::make_shared<SharedAuthToken>(c.auth_token);
  ctx->max_peers = std::make_shared<std::atomic<uint64_t>>(c.max_peers);
  ctx->auth.server_id = ctx->server_id;
  std::string issuer = env_get(kJwtIssuerEnv).value_or("");
  // A variable that is set but empty counts as unset and gives the default issuer.
  ctx->auth.jwt_issuer = issuer.empty() ? std::string(kDefaultJwtIssuer) : issuer;
  ctx->auth.oauth_tokens = std::move(params.oauth_tokens);
  // The peer-limit refresh, token rotation and peer-expiry threads start here once their
  // modules exist (issues for token rotation/peer-limit refresh and expiry).
  if (c.verify_device_tokens) {
    log_line("[vpn-control] device token verification enabled via " + ctx->billing_api);
    ctx->auth.billing = std::make_shared<BillingVerifier>(
        ctx->billing_api, std::chrono::seconds(c.device_verify_cache_secs));
  }
  ctx->handlers = std::move(params.handlers);
  ctx->oauth = std::move(params.oauth);
  ctx->start_remote_shutdown = params.start_remote_shutdown
                                   ? std::move(params.start_remote_shutdown)
                                   : std::function<void()>(start_remote_shutdown_thread);
  return ctx;
}

void run_control_server(ControlParams params) {
  std::string listen = params.control.listen;
  // A setting of only whitespace is treated like an empty one and goes straight to the loopback
  // fallback.
  if (trim_ws(listen).empty()) listen = std::string(kFallbackListen);
  auto listener = bind_listener(listen);
  if (!listener) {
    log_line("[vpn-control] bind " + listen + " failed (" + listener.error_text() +
             "), falling back to ephemeral loopback");
    listener = bind_listener(std::string(kFallbackListen));
    if (!listener) fatal("failed to bind control server: " + listener.error_text());
  }
  uint16_t port = bound_port(listener->get());
  publish_control_address(listener->get());
  g_control_port.store(port, std::memory_order_relaxed);
  log_line("[vpn-control] listening on " + listen + " (control port " + std::to_string(port) + ")");

  // Taken out first because the next line moves params away. The callback runs after the context
  // is built but before serve() accepts anything, so it can still change the context without a
  // connection thread reading it.
  auto on_context = std::move(params.on_context);
  auto ctx = build_context(std::move(params));
  if (on_context) on_context(*ctx);
  // Must be owned by a shared_ptr: serve() calls shared_from_this() for each connection.
  auto server = std::make_shared<ControlServer>(ctx, std::move(*listener));
  while (true) server->serve();
}

void ControlServer::serve() {
  // A configured maximum of 0 is raised to 1, since otherwise each connection would get the busy
  // answer.
  const uint64_t limit = ctx_->max_connections == 0 ? 1 : ctx_->max_connections;
  while (!stopping_.load()) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // stop() sets the flag before it shuts the listener down, so an accept woken that way finds
      // it set here and returns.
      if (stopping_.load()) return;
      // Out of descriptors or memory: pause briefly instead of spinning on the same error.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    UniqueFd conn(c);
    // The refused connection is answered on this thread and closed when conn leaves scope. It
    // never enters live_.
    if (live_.load() >= limit) {
      (void)write_all(conn.get(), kBusyResponse);
      continue;
    }
    // Counted before the thread starts, so the next pass of the loop sees it and the thread's
    // decrement cannot come first.
    live_.fetch_add(1);
    // The captured self keeps the server and its context alive until the detached thread ends. The
    // lambda is mutable so that it can move conn onward.
    spawn_connection_thread([self = shared_from_this(), conn = std::move(conn)]() mutable {
      self->serve_connection(std::move(conn));
    });
  }
}

void ControlServer::stop() {
  stopping_.store(true);
  ::shutdown(listener_.get(), SHUT_RDWR);
}

void ControlServer::serve_connection(UniqueFd conn) {
  auto start = std::chrono::steady_clock::now();
  auto ms = ctx_->limits.receive_timeout.count();
  // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // failure ignored
  auto result = handle_connection(*ctx_, conn.get(), start);
  if (!result) (void)write_all(conn.get(), kInternalErrorResponse);
  // Closes the socket before giving up the slot, so a new connection is not admitted while this
  // descriptor is still open.
  conn.reset();
  live_.fetch_sub(1);
}

Result<void> handle_connection(const ControlContext& ctx, int fd,
                               std::chrono::steady_clock::time_point start) {
  // Measured from the thread's start, so slow headers and a slow body draw on the same allowance.
  // It is tested while the head is read and again after the body.
  auto past_deadline = [&] {
    return std::chrono::steady_clock::now() - start > ctx.limits.request_deadline;
  };
  SocketSource source(fd);
  BufferedReader reader(source);
  HeadOutcome read = read_request_head(reader, past_deadline);
  if (read.refusal) return refuse(ctx, fd, *read.refusal);
  const RequestHead& head = read.head;
  // Answered before rate limiting and authentication, because browsers send preflights without
  // credentials.
  if (head.method == "OPTIONS") return write_response(fd, 200, ctx.allowed_origin, "");

  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  bool have_peer = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
  std::string client = client_address(have_peer ? &peer : nullptr, head.headers);

  // Comes before authentication, so requests with bad tokens also use up the client's allowance.
  if (ctx.rate_limiter && !ctx.rate_limiter->allow(client, std::chrono::steady_clock::now())) {
    if (ctx.audit) ctx.audit->record("rate_limited", client, head.path);
    return refuse(ctx, fd, {429, "rate limit exceeded"});
  }

  // These paths work without a bearer token, but only for GET; another method on the same path
  // goes on to authentication.
  if (head.method == "GET" && head.path.starts_with("/auth/")) {
    if (!ctx.oauth) return refuse(ctx, fd, {404, "oauth not configured"});
    return ctx.oauth(ctx, fd, head.path, client);
  }

  auto identity = authenticate_request(ctx.auth, bearer_token(head.headers));
  if (!identity) {
    if (ctx.audit) {
      // The precise reason goes to the audit log only, while the client gets a plain
      // "unauthorized".
      ctx.audit->record("auth_failed", client,
                        "path=" + head.path + " reason=" + identity.error_text());
    }
    return refuse(ctx, fd, {401, "unauthorized"});
  }

  // Judged by the declared length, before any of the body is read into memory.
  if (head.content_length > kMaxBodyBytes) return refuse(ctx, fd, {413, "body too large"});
  std::string body;
  if (head.content_length != 0) {
    auto bytes = reader.read_exact(static_cast<size_t>(head.content_length));
    if (!bytes) return bytes.error();
    body = to_utf8_lossy(*bytes);
  }
  // The receive timeout limits each wait, not their sum, so a body arriving in small pieces can
  // pass it and still be too late here.
  if (past_deadline()) return refuse(ctx, fd, kRequestTimeout);

  return dispatch(ctx, RouteCall{fd, head.method, head.path, body, client, *identity, {}});
}

}  // namespace vpn::control
