// DNS forwarder, per query: receive (>= 12 bytes), client rate limit, fresh upstream socket with a
// 3 s timeout, send, one receive, accept only the upstream's own address, answer the client.
#include "dns/dns_forwarder.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace vpn::dns {
namespace {

// Splits the duration because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// us. A zero duration would switch the timeout off and let a receive block forever.
void set_receive_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// Counts in fixed windows, each opened by a client's first query after the previous one ran out.
// Refused queries neither raise the count nor extend the window, so a client that keeps sending is
// let in again one second after its window began.
bool DnsClientLimiter::allow(const peer::IpKey& client, Clock::time_point now) {
  constexpr auto kWindow = std::chrono::seconds(1);
  // The full scan runs only above 8192 entries. It drops just the windows that have run out, which
  // the next query would reset anyway, so purging changes no verdict.
  if (windows_.size() > kPurgeAbove) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= kWindow; });
  }
  // A new client gets count 0 and start `now`, so it skips both branches below and is counted as
  // its first query.
  auto [it, inserted] = windows_.try_emplace(client, Window{0, now});
  Window& w = it->second;
  if (now - w.start >= kWindow) {
    w.start = now;
    w.count = 0;
  } else if (w.count >= kMaxPerWindow) {
    // The 50th query finds count 49 and passes; the 51st finds 50 and is refused.
    return false;
  }
  ++w.count;
  return true;
}

Result<UniqueFd> bind_udp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error{::gai_strerror(rc)};
  // Returned only if the address list is empty; otherwise the error of the last address that
  // failed replaces it.
  std::string last = "could not resolve to any addresses";
  UniqueFd bound;
  for (addrinfo* a = res; a; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
      last = std::strerror(errno);
      continue;
    }
    if (::bind(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      bound = std::move(s);
      break;
    }
    last = std::strerror(errno);
  }
  ::freeaddrinfo(res);
  if (!bound) return Error{last};
  return bound;
}

DnsForwarder::DnsForwarder(UniqueFd listen, const peer::Endpoint& upstream,
                           std::chrono::milliseconds upstream_timeout)
    : listen_(std::move(listen)), upstream_(upstream), upstream_timeout_(upstream_timeout) {
  set_receive_timeout(listen_.get(), std::chrono::seconds(5));
}

uint16_t DnsForwarder::listen_port() const {
  // Asks the kernel, so a socket bound to port 0 reports the port it was really given.
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  auto e = peer::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return e ? e->port : 0;
}

// Handles one query from start to finish; later ones wait in the listening socket meanwhile. False
// means the first receive failed or timed out, while a dropped query still gives true.
bool DnsForwarder::serve_one(DnsClientLimiter::Clock::time_point now) {
  std::array<uint8_t, 4096> query;
  std::array<uint8_t, 4096> answer;
  sockaddr_storage from;
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(listen_.get(), query.data(), query.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return false;
  auto client = peer::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
  // Runs before the limiter, so runt datagrams use up none of the client's allowance.
  if (n < 12 || !client) return true;
  if (!limiter_.allow(peer::ip_key(*client), now)) return true;

  // The upstream socket is always IPv4 and ephemeral.
  UniqueFd up(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!up) return true;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the kernel pick a port for this query alone.
  if (::bind(up.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return true;
  set_receive_timeout(up.get(), upstream_timeout_);

  sockaddr_storage up_addr;
  socklen_t up_len = upstream_.to_sockaddr(up_addr);
  if (::sendto(up.get(), query.data(), static_cast<size_t>(n), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&up_addr), up_len) < 0) {
    return true;
  }
  sockaddr_storage reply_from;
  socklen_t reply_len = sizeof reply_from;
  ssize_t m = ::recvfrom(up.get(), answer.data(), answer.size(), 0,
                         reinterpret_cast<sockaddr*>(&reply_from), &reply_len);
  // Also covers -1, the result when the upstream timeout expires; the client then gets no answer.
  if (m < 12) return true;
  // Only the upstream's own address may answer: anything else could be a spoofed reply.
  auto source = peer::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&reply_from), reply_len);
  if (!source || !(*source == upstream_)) return true;

  // The answer leaves through the listening socket, so the client sees it come from the port it
  // queried.
  sockaddr_storage client_addr;
  socklen_t client_len = client->to_sockaddr(client_addr);
  (void)::sendto(listen_.get(), answer.data(), static_cast<size_t>(m), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&client_addr), client_len);
  return true;
}

void run_dns_forwarder(std::string listen_address, std::string upstream) {
  auto bound = bind_udp(listen_address, 53);
  if (!bound) fatal("failed to bind DNS: " + bound.error_text());
  auto up = peer::parse_socket_literal(upstream + ":53");
  if (!up) fatal("invalid upstream DNS address");
  log_line("[vpn-dns] forwarding on " + listen_address + ":53 -> " + upstream);
  DnsForwarder fwd(std::move(bound).value(), *up, std::chrono::seconds(3));
  // A false result, such as five quiet seconds, just starts the next receive.
  for (;;) (void)fwd.serve_one(DnsClientLimiter::Clock::now());
}

}  // namespace vpn::dns
