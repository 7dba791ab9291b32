// The data-plane thread: TUN set-up, exit-node NAT, DNS forwarder, UDP socket, then the forwarding
// loop forever.
#pragma once

#include "wireguard/params.h"

namespace vpn::wireguard {

[[noreturn]] void run_data_plane(DataPlaneParams params);

}  // namespace vpn::wireguard
