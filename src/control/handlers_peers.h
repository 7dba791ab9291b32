// Peer administration: the administrator's direct addition (POST /api/v1/peers), the re-key that
// keeps a peer's place under a new key (POST /api/v1/rekey) and the endpoint report of mesh mode
// (POST /api/v1/peers/{key}/endpoint). Also the PeerOps the dispatcher uses, over the real table.
#pragma once

#include <memory>

#include "control/context.h"

namespace vpn::control {

Result<void> handle_add_peer(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_rekey(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_endpoint(const ControlContext& ctx, const RouteCall& call);

// PeerOps over the node's PeerTable and AclStore.
std::shared_ptr<PeerOps> table_peer_ops(std::shared_ptr<peer::PeerTable> table,
                                        std::shared_ptr<wireguard::AclStore> acl);

}  // namespace vpn::control
