// TUN set-up, in order: open /dev/net/tun, TUNSETIFF (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR,
// kernel-chosen name; without IFF_VNET_HDR when the kernel refuses it), offloads (TUNSETOFFLOAD),
// MTU, non-blocking, IPv4 address and netmask, optional IPv6 address (ip addr add), up, routes.
#include "lib/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "offload/offload.h"
#include "util/log.h"
#include "util/process.h"
#include "util/utf8.h"

namespace vpn::lib {
namespace {

using wireguard::TunMode;

[[noreturn]] void die(std::string_view what, int err) {
  fatal(std::string(what) + ": " + std::strerror(err));
}

ifreq request_for(const std::string& name) {
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  return req;
}

// One throw-away IPv4 datagram socket per interface request; returns errno or 0.
int interface_request(unsigned long op, ifreq& req) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return errno;
  if (::ioctl(s.get(), op, &req) != 0) return errno;
  return 0;
}

// The offloads, best first, that a device opened with IFF_VNET_HDR asks for; a kernel without one
// of them refuses the whole request. With none granted the header still comes and goes, empty.
TunMode set_offloads(int fd) {
  // The flags are the argument itself, an unsigned long, not a pointer to them.
  constexpr unsigned long kTso = offload::kTunCsum | offload::kTunTso4 | offload::kTunTso6;
  constexpr unsigned long kUso = offload::kTunUso4 | offload::kTunUso6;
  if (::ioctl(fd, TUNSETOFFLOAD, kTso | kUso) == 0) return TunMode::kVnetTsoUso;
  if (::ioctl(fd, TUNSETOFFLOAD, kTso) == 0) return TunMode::kVnetTso;
  (void)::ioctl(fd, TUNSETOFFLOAD, 0ul);  // the state a refused request leaves anyway
  return TunMode::kVnetHeader;
}

void set_inet(sockaddr& sa, uint32_t addr_host_order) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(addr_host_order);
  std::memcpy(&sa, &in, sizeof in);
}

// Runs "ip" and passes its diagnostics on to our standard error, as an inheriting child would.
Result<void> run_ip(const std::vector<std::string>& argv, std::string_view failed_text) {
  auto out = process::run(argv);
  if (!out) return out.error();
  if (!out->output.empty()) {
    std::string text = out->output;
    if (text.back() == '\n') text.pop_back();
    log_line(text);
  }
  if (out->status != 0) return Error{std::string(failed_text)};
  return {};
}

}  // namespace

std::vector<std::string> route_add_command(const peer::V4Route& r, const std::string& tun) {
  return {"ip", "route", "add", peer::route_text(r), "dev", tun};
}

TunDevice create_tun(const wireguard::DataPlaneParams& params) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) die("failed to create TUN device", errno);

  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  TunMode mode = TunMode::kVnetHeader;
  if (::ioctl(fd.get(), TUNSETIFF, &req) != 0) {
    req = ifreq{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    mode = TunMode::kPlain;
    if (::ioctl(fd.get(), TUNSETIFF, &req) != 0) die("failed to create TUN device", errno);
  }
  if (mode != TunMode::kPlain) mode = set_offloads(fd.get());
  std::string name(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
  if (!is_valid_utf8(name)) {
    for (char& c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }

  ifreq mtu = request_for(name);
  mtu.ifr_mtu = static_cast<int>(params.mtu);
  if (params.mtu > 0x7fffffff) mtu.ifr_mtu = -1;  // the kernel refuses it like any bad MTU
  if (int err = interface_request(SIOCSIFMTU, mtu)) die("failed to create TUN device", err);

  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    die("failed to create TUN device", errno);
  }

  ifreq addr = request_for(name);
  set_inet(addr.ifr_addr, params.address);
  if (int err = interface_request(SIOCSIFADDR, addr)) die("failed to set TUN address", err);
  ifreq mask = request_for(name);
  set_inet(mask.ifr_netmask, peer::v4_mask(params.prefix));
  if (int err = interface_request(SIOCSIFNETMASK, mask)) die("failed to set TUN address", err);

  if (params.address_v6) {
    if (auto v6 = peer::parse_v6_cidr(*params.address_v6)) {
      std::string cidr = peer::v6_text(v6->address) + "/" + std::to_string(v6->prefix);
      auto r = run_ip({"ip", "addr", "add", cidr, "dev", name}, "ipv6 addr add failed");
      if (!r) log_line("[vpn] ipv6 address setup error: " + r.error_text());
    }
  }

  ifreq up = request_for(name);
  if (int err = interface_request(SIOCGIFFLAGS, up)) die("failed to bring TUN up", err);
  up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP | IFF_RUNNING);
  if (int err = interface_request(SIOCSIFFLAGS, up)) die("failed to bring TUN up", err);

  for (const auto& r : params.peer_table->collect_v4_routes()) {
    auto done = run_ip(route_add_command(r, name), "ip route add failed");
    if (!done) {
      log_line("[vpn] route " + peer::v4_text(r.network) + "/" + std::to_string(r.prefix) +
               " error: " + done.error_text());
    }
  }
  return TunDevice{std::move(fd), std::move(name), mode};
}

}  // namespace vpn::lib
