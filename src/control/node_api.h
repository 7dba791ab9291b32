// The control API of a running node: the endpoint handlers plugged into the route table, the
// node's shared objects handed to them, and the background threads (expiry, token rotation,
// peer-limit refresh) started with the control server.
#pragma once

#include "control/context.h"
#include "lib/server.h"

namespace vpn::control {

// Every route of the table bound to its handler.
Handlers node_handlers();

// True for "1" and for "true" in any letter case.
bool advertise_routes_allowed(const std::optional<std::string>& env_value);

// Reads ALLOW_ADVERTISE_ROUTES into a built context and starts the background threads that the
// configuration asks for (expiry always; rotation when token_rotate_hours > 0; limit refresh
// when billing_api and server_id are both set).
void attach_node(ControlContext& ctx, const lib::ControlParams& node);

// The server assembly's entry for the control-server thread: serves forever.
[[noreturn]] void run_node_control_server(lib::ControlParams node);

}  // namespace vpn::control
