// Server assembly. The data plane and the control server are wired in here as they arrive.
#include "lib/server.h"

namespace vpn::lib {
namespace {
std::string g_relay_fallback_secret;
}

void start_server(config::VpnConfig config) { (void)config; }

void set_relay_fallback_secret(std::string secret) { g_relay_fallback_secret = std::move(secret); }
const std::string& relay_fallback_secret() { return g_relay_fallback_secret; }

}  // namespace vpn::lib
