// AuditLog: security-relevant events of the control API, written as one line on standard error and
// appended as one tab-separated line to a root-only file (mode 0600). No state, no rotation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vpn::control {

// Default audit file. The environment variable VPN_AUDIT_LOG names another file (tests, hosts
// without /var/log); it is read when the control server builds its AuditLog.
inline constexpr const char* kDefaultAuditPath = "/var/log/vpn-audit.log";
inline constexpr const char* kAuditPathEnv = "VPN_AUDIT_LOG";

class AuditLog {
 public:
  explicit AuditLog(std::string path) : path_(std::move(path)) {}

  // The path from VPN_AUDIT_LOG when set and non-empty, else the default.
  static std::string configured_path();

  // Records one event; never fails towards the caller. `ip` is the client address or "-" for
  // background threads; `detail` is written as given. Safe from any thread.
  void record(std::string_view event, std::string_view ip, std::string_view detail) const;

  // The two line forms for a given time; exposed so tests pin them byte for byte.
  static std::string stderr_line(uint64_t ts, std::string_view event, std::string_view ip,
                                 std::string_view detail);
  static std::string file_line(uint64_t ts, std::string_view event, std::string_view ip,
                               std::string_view detail);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// First 8 bytes of a key text, cut back so no multi-byte character is split (audit details).
std::string_view key_prefix(std::string_view key);

}  // namespace vpn::control
