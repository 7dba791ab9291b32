// Peer administration: the administrator's direct addition (POST /api/v1/peers), the re-key that
// keeps a peer's place under a new key (POST /api/v1/rekey) and the endpoint report of mesh mode
// (POST /api/v1/peers/{key}/endpoint).
#pragma once

#include <memory>

#include "control/context.h"

namespace vpn::control {

Result<void> handle_add_peer(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_rekey(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_endpoint(const ControlContext& ctx, const RouteCall& call);

}  // namespace vpn::control
