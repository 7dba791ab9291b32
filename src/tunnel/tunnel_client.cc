// The tunnel client's path, in order:
//   outer loop: "connecting" line, one attempt, "disconnected" or "error" line, back-off sleep
//   attempt: target name and port, resolve, TCP connect (10 s), keepalive options, TLS client,
//     AUTH and the one authentication read (bytes after AUTH_OK are kept as the first frames)
//   serving: wait on the socket and the outbound queue's wake-up, read, hand frames to the
//     Connection, write what is queued; ends on end of stream, an error, a frame out of bounds or
//     a failed write
#include "tunnel/tunnel_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <system_error>
#include <thread>
#include <vector>

#include "control/http_server.h"
#include "device_auth/credentials.h"
#include "http/tls.h"
#include "http/transport.h"
#include "packet_chan/packet_hub.h"
#include "tunnel/connection.h"
#include "tunnel/frames.h"
#include "util/env.h"
#include "util/log.h"
#include "util/utf8.h"

namespace vpn::tunnel {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstDelay{1000};
constexpr milliseconds kMaxDelay{30000};
constexpr size_t kAuthReadBytes = 256;
constexpr size_t kReadBytes = 65536;
// A read that found the start of a TLS record waits this long for its rest before the loop goes
// back to writing what is queued.
constexpr auto kRecordWait = std::chrono::microseconds(5000);
// With nothing to read and nothing queued the loop sleeps in poll; it wakes this often only to
// see the run flag.
constexpr int kIdleWakeMs = 1000;

bool is_address_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void set_option(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);  // failures ignored
}

void set_receive_timeout(int fd, std::chrono::microseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000000), static_cast<suseconds_t>(t.count() % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The serving loop of an authenticated connection.
void serve(tls::TlsStream& tls, int fd, Connection& conn, const std::atomic<bool>& run) {
  std::vector<uint8_t> in(kReadBytes);
  std::vector<uint8_t> out;
  OutboundQueue& queue = conn.outbound();
  while (run.load()) {
    // 1. Wait until the tunnel has bytes, something is queued, or the idle wake-up.
    bool readable = tls.has_buffered();
    if (!readable) {
      bool idle = queue.begin_wait();
      pollfd p[2] = {{fd, POLLIN, 0}, {queue.wake_fd(), POLLIN, 0}};
      int rc = ::poll(p, 2, idle ? kIdleWakeMs : 0);
      if (idle) queue.end_wait();
      readable = rc > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }
    // 2. Read and handle whole frames.
    if (readable) {
      auto got = tls.read_some_or_timeout(in);
      if (!got || (*got && **got == 0)) break;  // error or end of stream
      if (*got && !conn.receive(std::span(in.data(), **got))) break;
    }
    // 3. Write what is queued, in order.
    queue.take(out);
    if (!out.empty() &&
        !tls.write_all(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()))) {
      break;
    }
    // 4. A connection ended elsewhere.
    if (conn.dead()) break;
  }
}

}  // namespace

TunnelTarget tunnel_target(std::string_view tunnel_server,
                           const std::optional<std::string>& tunnel_hostname) {
  TunnelTarget t;
  std::string host(device_auth::tunnel_host(tunnel_server));
  size_t colon = tunnel_server.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = tunnel_server.substr(colon + 1);
    bool number = !digits.empty() && digits.size() <= 9 &&
                  digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (number) t.port = static_cast<uint32_t>(std::stoul(std::string(digits)));
  }
  if (is_address_literal(host)) {
    t.name = tunnel_hostname ? *tunnel_hostname : std::string(device_auth::kDefaultTunnelHost);
  } else {
    t.name = host;
  }
  return t;
}

std::vector<uint8_t> auth_frame(std::string_view name, std::string_view token) {
  std::vector<uint8_t> payload(name.begin(), name.end());
  payload.push_back(0);
  payload.insert(payload.end(), token.begin(), token.end());
  std::vector<uint8_t> frame;
  append_frame(frame, FrameType::kAuth, 0, payload);
  return frame;
}

Result<size_t> check_auth_response(std::span<const uint8_t> read) {
  const Error unexpected{"unexpected auth response"};
  if (read.size() < kHeaderBytes) return unexpected;
  FrameHeader h = read_header(read);
  if (h.length > kMaxPayload || read.size() - kHeaderBytes < h.length) return unexpected;
  if (h.type == static_cast<uint8_t>(FrameType::kAuthOk)) return kHeaderBytes + h.length;
  if (h.type == static_cast<uint8_t>(FrameType::kAuthFail)) {
    auto reason = read.subspan(kHeaderBytes, h.length);
    return Error{"auth rejected: " +
                 to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(reason.data()),
                                                reason.size()))};
  }
  return unexpected;
}

milliseconds next_delay(milliseconds last, bool clean_end) {
  if (clean_end) return kFirstDelay;
  return std::min(last * 2, kMaxDelay);
}

void run_tunnel_loop(const TunnelParams& params, const std::atomic<bool>& run, const LoopParts& parts) {
  milliseconds delay = kFirstDelay;
  while (run.load()) {
    parts.log("[tunnel] connecting to " + params.server + " as '" + params.name + "'...");
    auto result = parts.attempt();
    if (result) {
      parts.log("[tunnel] disconnected");
    } else {
      parts.log("[tunnel] error: " + result.error_text());
    }
    delay = next_delay(delay, result.ok());
    if (run.load()) parts.sleep(delay);
  }
}

Result<void> connect_and_serve(const TunnelParams& params, const std::atomic<bool>& run) {
  // 1. and 2. Address and name.
  TunnelTarget target = tunnel_target(params.server, env_get(kTunnelHostnameEnv));
  // 3. Resolve.
  if (target.port > 65535) return Error{std::string("resolve: ") + gai_strerror(EAI_SERVICE)};
  auto address = http::resolve_first(target.name, static_cast<uint16_t>(target.port));
  if (!address) return address.error();
  // 4. Connect.
  auto socket = http::tcp_socket(*address);
  if (!socket) return socket.error();
  int fd = socket->get();
  if (auto c = http::connect_within(fd, *address, kTunnelConnectTimeout); !c) return c.error();
  set_receive_timeout(fd, std::chrono::microseconds(0));  // none while authenticating
  // 5. Keepalive: a silent service is found dead within 30 + 3 * 10 seconds.
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30);
  set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
  set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
  // 6. TLS.
  if (!tls::valid_server_name(target.name)) return Error{"sni: invalid hostname"};
  auto tls = tls::TlsStream::connect(fd, target.name);
  if (!tls) return tls.error();  // "tls: ..."
  // 7. Authentication.
  auto frame = auth_frame(params.name, params.token);
  if (auto w = (*tls)->write_all(std::string_view(reinterpret_cast<const char*>(frame.data()),
                                                  frame.size()));
      !w) {
    return Error{"auth write: " + w.error_text()};
  }
  std::vector<uint8_t> first(kAuthReadBytes);
  auto n = (*tls)->read_some(first);
  if (!n) return Error{"auth read: " + n.error_text()};
  if (*n == 0) return Error{"connection closed during auth"};
  std::span<const uint8_t> read(first.data(), *n);
  auto ok = check_auth_response(read);
  if (!ok) return ok.error();
  // 8. Serving.
  log_line("[tunnel] connected (TLS), in-process forwarding (no local ports)");
  std::optional<FrameKey> key;
  if (!params.token.empty()) key = derive_frame_key(params.token);
  Connection conn(std::move(key), packet_chan::PacketHub::global(), control::control_connect_address);
  set_receive_timeout(fd, kRecordWait);
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Frames that came in the same read as AUTH_OK are the connection's first.
  if (conn.receive(read.subspan(*ok))) serve(**tls, fd, conn, run);
  // 10. The end.
  conn.end();
  return {};
}

void run_tunnel(TunnelParams params, RunFlag run) {
  pthread_setname_np(pthread_self(), "vpn-tunnel");  // for top and the idle-cost bench
  LoopParts parts;
  parts.attempt = [&] { return connect_and_serve(params, *run); };
  parts.sleep = [&](milliseconds delay) {
    // In steps, so that a stop during a long back-off is seen.
    auto until = std::chrono::steady_clock::now() + delay;
    while (run->load()) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)));
    }
  };
  parts.log = [](std::string_view line) { log_line(line); };
  run_tunnel_loop(params, *run, parts);
}

bool start_tunnel_client(std::string server, std::string name, std::string token, RunFlag run) {
  try {
    std::thread(run_tunnel, TunnelParams{std::move(server), std::move(name), std::move(token)},
                std::move(run))
        .detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace vpn::tunnel
