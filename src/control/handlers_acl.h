// The access-rule resource of a peer (/api/v1/peers/{key}/acl: GET, PUT, DELETE) and the DNS
// record view of mesh mode (GET /api/v1/dns/records).
#pragma once

#include "control/context.h"

namespace vpn::control {

Result<void> handle_acl(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_dns_records(const ControlContext& ctx, const RouteCall& call);

}  // namespace vpn::control
