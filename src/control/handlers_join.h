// POST /api/v1/join: a device becomes a peer of this node (within the peer limit, with the next
// free address) or refreshes its registration, and learns how to reach the node and the mesh.
#pragma once

#include <string>
#include <string_view>

#include "control/context.h"

namespace vpn::control {

Result<void> handle_join(const ControlContext& ctx, const RouteCall& call);

// "dev-" and the first 16 bytes of HMAC-SHA-256(node private key, fingerprint) in lowercase hex.
std::string derive_device_id(const crypto::SecretKey& private_key, std::string_view fingerprint);

// The advertised-route list as written in the "advertise_routes_blocked" detail: ["r1", "r2"].
std::string route_list_text(const std::vector<std::string>& routes);

}  // namespace vpn::control
