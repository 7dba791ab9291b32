// The node's TUN device: created, addressed and brought up once by the data-plane thread, with one
// kernel route per IPv4 allowed IP of the configured peers.
#pragma once

#include <string>

#include "util/fd.h"
#include "wireguard/params.h"
#include "wireguard/tun_mode.h"

namespace vpn::lib {

struct TunDevice {
  UniqueFd fd;       // non-blocking; one IP packet per read/write, after a header unless kPlain
  std::string name;  // chosen by the kernel (tun0, tun1, ...)
  wireguard::TunMode mode = wireguard::TunMode::kPlain;
};

// Every failure here ends the process with "failed to create TUN device", "failed to set TUN
// address" or "failed to bring TUN up" and the system's error text. IPv6 address and route
// failures are printed and skipped. The device gets the best framing the kernel grants: virtio-net
// headers with TCP and UDP segmentation offload, else without UDP segmentation, else headers with
// no offload, else (IFF_VNET_HDR refused) plain packets; `mode` says which.
TunDevice create_tun(const wireguard::DataPlaneParams& params);

// The "ip" command line that installs one route, e.g. {"ip","route","add","10.9.0.0/24","dev","tun0"}.
std::vector<std::string> route_add_command(const peer::V4Route& r, const std::string& tun);

}  // namespace vpn::lib
