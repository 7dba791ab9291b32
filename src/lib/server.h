// Server assembly: turns the configuration into the shared objects and starts the long-lived
// threads (data plane, control server, relay server, STUN prober), all detached.
#pragma once

#include <string>

#include "config/config.h"

namespace vpn::lib {

// Takes the configuration by value, starts the threads and returns. Ends the process with one
// message on a configuration value it cannot use.
void start_server(config::VpnConfig config);

}  // namespace vpn::lib

namespace vpn::lib {

// The relay registration secret taken from the self-hosted tunnel token: set once by the main
// thread before the server starts, read by the relay server afterwards.
void set_relay_fallback_secret(std::string secret);
const std::string& relay_fallback_secret();

}  // namespace vpn::lib
