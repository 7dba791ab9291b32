// Audit events: one stderr line (through log_line, a single write) and one appended file line.
// The file is opened, written and closed per event so nothing stays open; events are rare.
#include "control/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/env.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/utf8.h"

namespace vpn::control {
namespace {

uint64_t unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

std::string AuditLog::configured_path() {
  auto v = env_get(kAuditPathEnv);
  if (v && !v->empty()) return *v;
  return kDefaultAuditPath;
}

std::string AuditLog::stderr_line(uint64_t ts, std::string_view event, std::string_view ip,
                                  std::string_view detail) {
  std::string line = "[vpn-audit] ts=" + std::to_string(ts) + " event=";
  line.append(event).append(" ip=").append(ip).append(" ").append(detail);
  return line;
}

std::string AuditLog::file_line(uint64_t ts, std::string_view event, std::string_view ip,
                                std::string_view detail) {
  std::string line = std::to_string(ts);
  line.append("\t").append(event).append("\t").append(ip).append("\t").append(detail);
  line.push_back('\n');
  return line;
}

void AuditLog::record(std::string_view event, std::string_view ip, std::string_view detail) const {
  uint64_t ts = unix_seconds();
  log_line(stderr_line(ts, event, ip, detail));

  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // One write of the whole line: O_APPEND makes concurrent lines land whole, one after another.
  std::string line = file_line(ts, event, ip, detail);
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // An existing file created by someone else with wider bits is narrowed on every event.
  while (::chmod(path_.c_str(), 0600) != 0 && errno == EINTR) {
  }
}

std::string_view key_prefix(std::string_view key) { return utf8_prefix(key, 8); }

}  // namespace vpn::control
