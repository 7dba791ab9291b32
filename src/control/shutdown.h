// Remote shutdown: after an Admin's POST /api/v1/shutdown has been answered, take the node's
// service out of the service manager and end the process.
#pragma once

namespace vpn::control {

inline constexpr const char* kServiceUnit = "korvel-vpn";

// Starts the detached shutdown thread: sleep 1 s, log, systemctl disable and stop (outcomes
// ignored), exit status 0 without the orderly shutdown. Failure to start it is fatal.
void start_remote_shutdown_thread();

}  // namespace vpn::control
