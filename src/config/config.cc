// Loading the configuration file: read (UTF-8, bounded size), substitute ${NAME} references from
// the allowlist, parse the YAML document into VpnConfig, validate the cross-field rules.
#include "config/config.h"

#include "util/env.h"
#include "util/log.h"
#include "util/text_file.h"

namespace vpn::config {
namespace {

// Far beyond any real configuration; keeps a wrong path (a disk image, /dev/zero) from eating memory.
constexpr size_t kMaxConfigBytes = 16 * 1024 * 1024;

Result<std::string> read_file(const std::string& path) {
  auto text = read_text_file(path, kMaxConfigBytes, "file is larger than 16 MiB");
  if (!text) return Error{"read " + path + ": " + text.error_text()};
  return text;
}

bool allowed_name(std::string_view name) {
  return name.starts_with("VPN_") || name.starts_with("KORVEL_") || name == "HOSTNAME" ||
         name == "HOME" || name == "USER";
}

}  // namespace

std::string substitute_env(std::string_view text) {
  std::string out(text);
  size_t pos = 0;
  for (;;) {
    size_t start = out.find("${", pos);
    if (start == std::string::npos) break;
    size_t end = out.find('}', start + 2);
    if (end == std::string::npos) break;
    std::string name = out.substr(start + 2, end - start - 2);
    std::string value;
    if (allowed_name(name)) {
      value = env_get(name.c_str()).value_or("");
    } else {
      log_line("[config] WARN: ${" + name + "} not in allowlist, ignored");
    }
    out.replace(start, end - start + 1, value);
    // Substituted text is never scanned again.
    pos = start + value.size();
  }
  return out;
}

Result<void> validate(const VpnConfig& config) {
  if (!config.control) return {};
  const ControlConfig& c = *config.control;
  auto first = c.auth_token.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return Error{"control.auth_token must not be empty"};
  if (c.verify_device_tokens && (!c.billing_api || c.billing_api->empty())) {
    return Error{"control.verify_device_tokens requires control.billing_api"};
  }
  return {};
}

Result<VpnConfig> load_config(const std::string& path) {
  auto text = read_file(path);
  if (!text) return text.error();
  auto parsed = parse_config(substitute_env(*text), path);
  if (!parsed) return parsed.error();
  if (auto valid = validate(*parsed); !valid) return valid.error();
  return parsed;
}

}  // namespace vpn::config
