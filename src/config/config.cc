// Configuration loading (being written).
#include "config/config.h"

namespace vpn::config {
Result<VpnConfig> load_config(const std::string& path) { return Error{"read " + path + ": todo"}; }
std::string substitute_env(std::string_view text) { return std::string(text); }
Result<VpnConfig> parse_config(std::string_view, const std::string& path) {
  return Error{"parse " + path + ": todo"};
}
Result<void> validate(const VpnConfig&) { return {}; }
}  // namespace vpn::config
