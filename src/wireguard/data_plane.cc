// Data-plane start-up, in order: create_tun (and the line naming its offloads), NAT when exit_node,
// DNS forwarder thread, UDP socket with the kernel's index filter (or relay-only), then the loop
// of forwarder.cc, which reads the socket itself through the index filter.
#include "wireguard/data_plane.h"

#include "dns/dns_forwarder.h"
#include "lib/tun.h"
#include "nat/nat.h"
#include "packet_chan/packet_hub.h"
#include "util/log.h"
#include "util/thread.h"
#include "wireguard/forwarder.h"
#include "wireguard/index_filter.h"
#include "wireguard/kernel_filter.h"

namespace vpn::wireguard {
namespace {

// How the TUN device frames packets, as the log states it.
std::string_view tun_offload_text(TunMode mode) {
  switch (mode) {
    case TunMode::kVnetTsoUso:
      return "[vpn] tun offload: tso+uso";
    case TunMode::kVnetTso:
      return "[vpn] tun offload: tso";
    case TunMode::kVnetHeader:
      return "[vpn] tun offload: off (virtio-net header)";
    case TunMode::kPlain:
      // No default case: the plain mode leaves the switch and shares the final return, which also
      // covers a value outside the enum.
      break;
  }
  return "[vpn] tun offload: off";
}

}  // namespace

void run_data_plane(DataPlaneParams params) {
  lib::TunDevice tun = lib::create_tun(params);
  log_line(tun_offload_text(tun.mode));
  const std::string addr = params.address_text + "/" + std::to_string(params.prefix);

  if (params.exit_node) {
    auto nat = nat::nat_setup(tun.name, params.vpn_network, params.vpn_network_v6);
    if (!nat) {
      log_line("[vpn] NAT setup failed: " + nat.error_text());
    } else {
      nat::store_in_cell(std::move(nat).value());
      log_line("[vpn] exit-node NAT enabled");
    }
  }

  spawn_or_die([listen = params.address_text, up = params.dns_upstream.value_or("1.1.1.1")] {
    dns::run_dns_forwarder(listen, up);
  });

  packet_chan::PacketHub& hub = packet_chan::PacketHub::global();
  std::unique_ptr<KernelIndexFilter> kernel_filter;  // lives as long as the loop: forever
  if (params.listen_port == 0) {
    log_line("[vpn] data plane relay-only (listen_port=0), tun " + tun.name + ", addr " + addr);
  } else {
    auto bound = dns::bind_udp("0.0.0.0", params.listen_port);
    if (!bound) {
      log_line("[vpn] udp/" + std::to_string(params.listen_port) + " bind failed (" +
               bound.error_text() + "), relay-only data plane, tun " + tun.name + ", addr " + addr);
    } else {
      int fd = bound->get();
      packet_chan::enlarge_socket_buffers(fd);
      (void)packet_chan::enable_receive_coalescing(fd);
      (void)packet_chan::enable_receive_timestamps(fd);
      hub.set_udp_socket(std::move(bound).value());
      auto kernel = KernelIndexFilter::attach(fd, params.peer_table);
      if (kernel) {
        kernel_filter = std::move(kernel).value();
        log_line("[vpn] kernel index filter: on");
      } else {
        log_line("[vpn] kernel index filter: off (" + kernel.error_text() + ")");
      }
      log_line("[vpn] data plane on udp/0.0.0.0:" + std::to_string(params.listen_port) +
               " (relayless direct + relay), tun " + tun.name + ", addr " + addr);
    }
  }

  Forwarder forwarder(params.private_key, params.peer_table, params.metrics, params.acl, hub,
                      tun.fd.get(), Forwarder::Clock::now(), tun.mode);
  if (hub.udp_fd() >= 0) {
    forwarder.read_socket(std::make_shared<IndexFilter>(params.peer_table, params.metrics));
  }
  if (kernel_filter) {
    forwarder.after_tick(
        [k = kernel_filter.get(), m = params.metrics.get()] { k->fold_counts(*m); });
  }
  forwarder.run();
}

}  // namespace vpn::wireguard
