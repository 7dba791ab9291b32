// Test bridge for the offload module against the kernel: two TUN devices opened with the
// virtio-net header and offloads (checksum, TSO, and UDP segmentation where the kernel has it),
// the first in one network namespace and the second in another, and every packet one device
// hands over forwarded to the other.
//   offload_bridge --ns-a NAME --tun-a NAME --ns-b NAME --tun-b NAME --mode split|coalesce
// Stages per loop turn: poll (100 ms) -> for each device, up to 64 reads -> Splitter -> the
// segments written one by one after a header that asks nothing (split), or added to the
// Coalescer and its writes made once the reads are done (coalesce). On SIGTERM or SIGINT it
// prints what it saw, one key=value a line: reads, super-packets by GSO type, checksum-only
// reads, TSO reads whose hdr_len is not their headers' length, segments, writes,
// coalesced writes (those asking the kernel to segment), of them the UDP ones, the datagrams they
// carried and those made in a loop turn that read no UDP super-packet (plain datagrams joined),
// malformed reads and failed writes.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "offload/offload.h"
#include "util/fd.h"
#include "util/log.h"

namespace {

using namespace vpn;
using namespace vpn::offload;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Stats {
  uint64_t reads = 0;
  uint64_t super_tcp4 = 0, super_tcp6 = 0, super_udp = 0, ecn = 0;
  uint64_t checksum_only = 0;  // GSO none with NEEDS_CSUM
  uint64_t hdr_len_other = 0;  // TSO reads whose hdr_len is not their IP + TCP header length
  uint64_t segments = 0;
  uint64_t writes = 0;
  uint64_t coalesced = 0;
  uint64_t coalesced_udp = 0;
  uint64_t coalesced_udp_datagrams = 0;
  uint64_t coalesced_udp_plain = 0;  // in a turn whose reads held no UDP super-packet
  uint64_t malformed = 0;
  uint64_t down = 0;          // writes refused with EIO: the other device was not up yet
  uint64_t write_errors = 0;  // any other refusal
  int last_write_errno = 0;
};

void enter_namespace(const std::string& name) {
  UniqueFd ns(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) fatal("open namespace " + name + ": " + std::strerror(errno));
  if (::setns(ns.get(), CLONE_NEWNET) != 0) fatal("setns " + name + ": " + std::strerror(errno));
}

// Opens the device in the current namespace; the offloads with UDP segmentation first, then
// without it for a kernel that lacks it. Returns the offloads taken.
UniqueFd open_tun(const std::string& name, unsigned& offloads) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fatal(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0)
    fatal(std::string("TUNSETIFF: ") + std::strerror(errno));
  const unsigned tso = kTunCsum | kTunTso4 | kTunTso6;
  offloads = tso | kTunUso4 | kTunUso6;
  if (::ioctl(fd.get(), TUNSETOFFLOAD, offloads) != 0) {
    offloads = tso;
    if (::ioctl(fd.get(), TUNSETOFFLOAD, offloads) != 0) {
      fatal(std::string("TUNSETOFFLOAD: ") + std::strerror(errno));
    }
  }
  return fd;
}

void count_read(Stats& st, std::span<const uint8_t> read) {
  ++st.reads;
  if (read.size() < kVnetHeaderSize) return;
  const VnetHeader h = read_header(read.first<kVnetHeaderSize>());
  const uint8_t type = h.gso_type & ~kGsoEcn;
  if (h.gso_type & kGsoEcn) ++st.ecn;
  if (type == kGsoTcpV4) ++st.super_tcp4;
  if (type == kGsoTcpV6) ++st.super_tcp6;
  if (type == kGsoUdpL4) ++st.super_udp;
  if (type == kGsoNone && (h.flags & kNeedsCsum)) ++st.checksum_only;
  const auto p = read.subspan(kVnetHeaderSize);
  if ((type == kGsoTcpV4 || type == kGsoTcpV6) && p.size() >= 60) {
    const size_t ip = type == kGsoTcpV6 ? 40 : (p[0] & 0x0f) * 4u;
    if (ip + 13 <= p.size() && h.hdr_len != ip + (p[ip + 12] >> 4) * 4u) ++st.hdr_len_other;
  }
}

void write_out(Stats& st, int fd, const struct iovec* iov, int n) {
  if (::writev(fd, iov, n) >= 0) {
    ++st.writes;
  } else if (errno == EIO) {
    ++st.down;
  } else {
    ++st.write_errors;
    st.last_write_errno = errno;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string ns_a, ns_b, tun_a = "oba0", tun_b = "obb0", mode = "split";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--ns-a")
      ns_a = v;
    else if (k == "--ns-b")
      ns_b = v;
    else if (k == "--tun-a")
      tun_a = v;
    else if (k == "--tun-b")
      tun_b = v;
    else if (k == "--mode")
      mode = v;
    else
      fatal("unknown argument: " + k);
  }
  if (ns_a.empty() || ns_b.empty() || (mode != "split" && mode != "coalesce")) {
    fatal(
        "usage: offload_bridge --ns-a NAME --tun-a NAME --ns-b NAME --tun-b NAME "
        "--mode split|coalesce");
  }
  const bool coalesce = mode == "coalesce";
  unsigned offloads_a = 0, offloads_b = 0;
  enter_namespace(ns_a);
  UniqueFd a = open_tun(tun_a, offloads_a);
  enter_namespace(ns_b);
  UniqueFd b = open_tun(tun_b, offloads_b);
  const unsigned offloads = offloads_a & offloads_b;
  std::printf("offloads=0x%x\n", offloads);
  std::fflush(stdout);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  Stats st;
  Splitter splitter;
  // UDP is joined only where both devices took UDP segmentation, as the node does.
  Coalescer coalescer({.tcp = true, .udp = (offloads & (kTunUso4 | kTunUso6)) != 0});
  std::vector<uint8_t> buffer(kVnetHeaderSize + kMaxPacket);
  uint8_t zero[kVnetHeaderSize] = {};
  const int fds[2] = {a.get(), b.get()};
  uint64_t super_udp_before = 0;  // UDP super-packets read before this turn
  auto flush = [&](int out) {
    for (size_t i = 0; i < coalescer.size(); ++i) {
      auto w = coalescer.output(i);
      const VnetHeader h = read_header(w.first<kVnetHeaderSize>());
      if (h.gso_type != kGsoNone) ++st.coalesced;
      if (h.gso_type == kGsoUdpL4) {
        ++st.coalesced_udp;
        const size_t payload = w.size() - kVnetHeaderSize - h.hdr_len;
        st.coalesced_udp_datagrams += (payload + h.gso_size - 1) / h.gso_size;
        if (st.super_udp == super_udp_before) ++st.coalesced_udp_plain;
      }
      const iovec iov{const_cast<uint8_t*>(w.data()), w.size()};
      write_out(st, out, &iov, 1);
    }
    coalescer.clear();
  };
  while (!g_stop) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(p[side].revents & POLLIN)) continue;
      const int out = fds[1 - side];
      super_udp_before = st.super_udp;
      for (int turn = 0; turn < 64; ++turn) {
        ssize_t n = ::read(fds[side], buffer.data(), buffer.size());
        if (n < 0) break;
        std::span<uint8_t> read(buffer.data(), static_cast<size_t>(n));
        count_read(st, read);
        if (!splitter.start(read)) {
          ++st.malformed;
          continue;
        }
        while (auto seg = splitter.next()) {
          ++st.segments;
          if (!coalesce) {
            const iovec iov[2] = {{zero, sizeof zero},
                                  {const_cast<uint8_t*>(seg->data()), seg->size()}};
            write_out(st, out, iov, 2);
            continue;
          }
          if (coalescer.add(*seg)) continue;
          flush(out);
          if (!coalescer.add(*seg)) ++st.write_errors;
        }
      }
      flush(out);
    }
  }
  std::printf(
      "reads=%llu\nsuper_tcp4=%llu\nsuper_tcp6=%llu\nsuper_udp=%llu\necn=%llu\n"
      "checksum_only=%llu\nhdr_len_other=%llu\nsegments=%llu\nwrites=%llu\ncoalesced=%llu\n"
      "coalesced_udp=%llu\ncoalesced_udp_datagrams=%llu\ncoalesced_udp_plain=%llu\n"
      "malformed=%llu\ndown=%llu\nwrite_errors=%llu\nlast_write_error=%s\n",
      (unsigned long long)st.reads, (unsigned long long)st.super_tcp4,
      (unsigned long long)st.super_tcp6, (unsigned long long)st.super_udp,
      (unsigned long long)st.ecn, (unsigned long long)st.checksum_only,
      (unsigned long long)st.hdr_len_other, (unsigned long long)st.segments,
      (unsigned long long)st.writes, (unsigned long long)st.coalesced,
      (unsigned long long)st.coalesced_udp, (unsigned long long)st.coalesced_udp_datagrams,
      (unsigned long long)st.coalesced_udp_plain, (unsigned long long)st.malformed,
      (unsigned long long)st.down, (unsigned long long)st.write_errors,
      st.last_write_errno ? std::strerror(st.last_write_errno) : "none");
  return 0;
}
