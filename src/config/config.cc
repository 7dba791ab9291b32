// Loading the configuration file: read (UTF-8, bounded size), substitute ${NAME} references from
// the allowlist, parse the YAML document into VpnConfig, validate the cross-field rules.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/env.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/utf8.h"

namespace vpn::config {
namespace {

// Far beyond any real configuration; keeps a wrong path (a disk image, /dev/zero) from eating memory.
constexpr size_t kMaxConfigBytes = 16 * 1024 * 1024;

Result<std::string> read_file(const std::string& path) {
  auto fail = [&](const std::string& why) { return Error{"read " + path + ": " + why}; };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      return fail("file is larger than 16 MiB");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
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
