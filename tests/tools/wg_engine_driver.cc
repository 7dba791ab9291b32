// Test driver for the WireGuard engine: one Session over one UDP socket and one TUN device, so
// that the engine can be run against a real WireGuard peer. Not the node: no peer table, no ACLs.
//   wg_engine_driver --private-key B64 --peer-public B64 --listen-port N --tun NAME
//                    [--peer-endpoint IPV4:PORT] [--keepalive SECS] [--stats FILE]
// Stages per loop turn: poll (50 ms) -> TUN packet -> encapsulate -> send to the endpoint;
// UDP datagram -> decapsulate -> send / drain / write to TUN; every 250 ms: tick, write stats.
// The endpoint follows the source of every datagram the session authenticates (roaming).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/fd.h"
#include "util/log.h"
#include "wgproto/session.h"

namespace {

using namespace vpn;
using wgproto::OutKind;
using wgproto::Output;

// Carries packets between a TUN device and a UDP socket through one session, on a single thread,
// until a signal sets this flag. Setup parses the options, opens both descriptors and builds the
// session; bad input there goes to fatal, which the code relies on not to return. In the loop
// every session call writes its result to one shared output buffer, so a result must be sent or
// written before the next call. The peer endpoint is shared too: the UDP side updates it, while
// the TUN side and the timer send to it. Statistics are written from the timer branch and once
// more after the loop.
volatile std::sig_atomic_t g_stop = 0;
// A handler may interrupt code at any point, so it does no more than store to a volatile
// sig_atomic_t. The poll timeout bounds how long the loop takes to notice.
void on_signal(int) { g_stop = 1; }

// The size check must come before the copy, which reads exactly 32 bytes. Text that fails to
// decode and text of another length get the same message.
crypto::Bytes32 key_arg(const std::string& text) {
  auto bytes = base64::decode(text);
  // The text may be a private key: never echo it.
  if (!bytes || bytes->size() != 32) fatal("bad key: not 32 bytes of base64");
  crypto::Bytes32 k{};
  std::memcpy(k.data(), bytes->data(), 32);
  return k;
}

sockaddr_in endpoint_arg(const std::string& text) {
  auto colon = text.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    fatal("bad endpoint: " + text);
  }
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return sa;
}

// The descriptor must be non-blocking because the main loop reads it every turn, ready or not.
// IFF_NO_PI makes each read start at the IP header, with no 4-byte prefix. A name longer than
// IFNAMSIZ - 1 characters is cut to fit.
UniqueFd open_tun(const std::string& name) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fatal(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0)
    fatal(std::string("TUNSETIFF: ") + std::strerror(errno));
  return fd;
}

// Counts kept by the main loop itself, printed next to those the session keeps.
struct DriverStats {
  uint64_t errors = 0;  // datagrams the session refused with an error
  uint64_t datagrams_in = 0;
  uint64_t tun_writes = 0;
};

void write_stats(const std::string& path, const wgproto::SessionStats& s, const DriverStats& d,
                 const std::optional<sockaddr_in>& endpoint) {
  if (path.empty()) return;
  // The text goes to a temporary name first, so that a script polling the path never reads a
  // half-written file. The stream lives in an inner block, so it is flushed and closed before the
  // rename.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "initiations_sent=" << s.initiations_sent << "\nresponses_sent=" << s.responses_sent
      << "\nhandshakes_completed=" << s.handshakes_completed
      << "\ncookie_replies_sent=" << s.cookie_replies_sent
      << "\ncookies_received=" << s.cookies_received
      << "\ntransport_sent=" << s.transport_sent << "\nkeepalives_sent=" << s.keepalives_sent
      << "\ntransport_received=" << s.transport_received
      << "\nkeepalives_received=" << s.keepalives_received
      << "\nreplays_refused=" << s.replays_refused
      << "\ninitiations_refused=" << s.initiations_refused << "\nerrors=" << d.errors
      << "\ndatagrams_in=" << d.datagrams_in << "\ntun_writes=" << d.tun_writes << "\n";
    // The endpoint line is left out while no peer address is known, so a reader must accept its
    // absence.
    if (endpoint) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &endpoint->sin_addr, ip, sizeof ip);
      f << "endpoint=" << ip << ":" << ntohs(endpoint->sin_port) << "\n";
    }
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string priv, peer, tun_name = "wgetun0", stats_path, endpoint_text;
  int port = 0, keepalive = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--private-key")
      priv = v;
    else if (k == "--peer-public")
      peer = v;
    else if (k == "--listen-port")
      port = std::stoi(v);
    else if (k == "--tun")
      tun_name = v;
    else if (k == "--peer-endpoint")
      endpoint_text = v;
    else if (k == "--keepalive")
      keepalive = std::stoi(v);
    else if (k == "--stats")
      stats_path = v;
    else
      fatal("unknown option " + k);
  }
  // Port 0 doubles as "not given", so the listen port must be stated and cannot be left to the
  // kernel.
  if (priv.empty() || peer.empty() || port <= 0) fatal("usage: see the file's header");

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  UniqueFd tun = open_tun(tun_name);
  Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The zeroed address is INADDR_ANY, so the socket receives on every local IPv4 address.
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(static_cast<uint16_t>(port));
  // If the socket call failed, bind is skipped, so errno still describes that failure.
  if (!udp || ::bind(udp.get(), reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) < 0) {
    fatal(std::string("udp bind: ") + std::strerror(errno));
  }

  crypto::SecretKey static_private(key_arg(priv));
  wgproto::Session session(static_private, key_arg(peer), std::nullopt,
                           static_cast<uint16_t>(keepalive));
  // Stays empty without --peer-endpoint until a datagram is accepted. Until then, output for the
  // network from encapsulate or tick is dropped.
  std::optional<sockaddr_in> endpoint;
  if (!endpoint_text.empty()) endpoint = endpoint_arg(endpoint_text);

  // 65535 is the largest length an IPv4 packet can state, so no TUN packet or datagram is cut on
  // reading.
  std::vector<uint8_t> in(65535), out(65535);
  DriverStats dstats;
  auto send_to = [&](const sockaddr_in& to, size_t n) {
    ::sendto(udp.get(), out.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  // Acts on the two tunnel kinds and ignores the others, so callers can pass a result without
  // testing it first. A failed write is not counted.
  auto to_tun = [&](Output o) {
    if (o.kind == OutKind::kToTunnelV4 || o.kind == OutKind::kToTunnelV6) {
      if (::write(tun.get(), out.data(), o.size) >= 0) ++dstats.tun_writes;
    }
  };
  auto last_tick = std::chrono::steady_clock::now();

  while (!g_stop) {
    pollfd fds[2] = {{tun.get(), POLLIN, 0}, {udp.get(), POLLIN, 0}};
    ::poll(fds, 2, 50);

    // Poll serves only as a wait: its result is not examined, and both descriptors are tried each
    // turn. With nothing to read, the non-blocking call returns -1 and the branch is skipped.
    // Taking one packet per side keeps a busy side from starving the other.
    ssize_t n = ::read(tun.get(), in.data(), in.size());
    if (n > 0) {
      Output o = session.encapsulate({in.data(), static_cast<size_t>(n)}, out);
      if (o.kind == OutKind::kToNetwork && endpoint) send_to(*endpoint, o.size);
    }

    sockaddr_in src{};
    // recvfrom overwrites this length, so it is set afresh each turn.
    socklen_t src_len = sizeof src;
    n = ::recvfrom(udp.get(), in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&src), &src_len);
    if (n > 0) {
      ++dstats.datagrams_in;
      // The source address binds the cookies the session gives out under load.
      std::span<const uint8_t> source(reinterpret_cast<const uint8_t*>(&src.sin_port),
                                      6);  // port, address
      Output o = session.decapsulate({in.data(), static_cast<size_t>(n)}, out, source);
      if (o.kind == OutKind::kError) {
        ++dstats.errors;
      } else {
        // If the peer moves from port 5000 to 6000, its next accepted datagram redirects later TUN
        // traffic to 6000. A refused datagram leaves the endpoint alone.
        endpoint = src;
      }
      if (o.kind == OutKind::kToNetwork) {
        send_to(src, o.size);
        // An empty input asks the session for more output. The first result not meant for the
        // network ends the loop, and it still goes through to_tun because it may be a tunnel
        // packet.
        for (;;) {  // drain what the message released
          Output more = session.decapsulate({}, out, source);
          if (more.kind != OutKind::kToNetwork) {
            to_tun(more);
            break;
          }
          send_to(src, more.size);
        }
      } else {
        to_tun(o);
      }
    }

    auto now = std::chrono::steady_clock::now();
    if (now - last_tick >= std::chrono::milliseconds(250)) {
      // Restarting from now, not from the missed deadline, means a one-second stall causes one
      // tick and not four in a row.
      last_tick = now;
      Output o = session.tick(out);
      if (o.kind == OutKind::kToNetwork && endpoint) send_to(*endpoint, o.size);
      write_stats(stats_path, session.stats(), dstats, endpoint);
    }
  }
  // Catches what happened since the last timed write, so the file holds the final counts.
  write_stats(stats_path, session.stats(), dstats, endpoint);
  return 0;
}
