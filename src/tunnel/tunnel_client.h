// The outbound tunnel client: keeps a TLS tunnel to the tunnel service while the run flag is set.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace vpn::tunnel {

using RunFlag = std::shared_ptr<std::atomic<bool>>;

// Starts the client on a detached thread. Returns false when the thread could not be created.
bool start_tunnel_client(std::string server, std::string name, std::string token, RunFlag run);

}  // namespace vpn::tunnel
