// How the server assembly reaches the control server: the PeerOps seam over the node's PeerTable
// and AclStore, and the registration of the control server's thread body with the assembly.
#pragma once

#include <memory>

#include "control/context.h"
#include "lib/server.h"

namespace vpn::control {

// PeerOps over the shared peer table and access-rule store.
std::shared_ptr<PeerOps> make_peer_ops(std::shared_ptr<peer::PeerTable> table,
                                       std::shared_ptr<wireguard::AclStore> acl);

// Converts the assembly's parameters and runs the control server (never returns).
[[noreturn]] void run_from_assembly(lib::ControlParams params, Handlers handlers);

// Registers run_from_assembly (with these endpoint handlers) as the assembly's control-server
// entry. Start-up calls it once before lib::start_server.
void register_control_server(Handlers handlers = {});

}  // namespace vpn::control
