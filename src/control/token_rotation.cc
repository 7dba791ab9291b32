// Token rotation and the peer-limit refresh: each a run_once step in a thin sleeping loop. The
// token itself is never logged.
#include "control/token_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/base64.h"
#include "util/crypto.h"
#include "util/fd.h"
#include "util/log.h"

namespace vpn::control {

// Replaces the admin token and refreshes the peer limit, each through a run_once step in an
// endless loop. A rotation draws a token, puts it in force, records the event and then writes the
// optional file. A refresh queries a URL fixed at construction, reads the answer with
// limit_from_answer and swaps the result into a shared atomic. Both loops sleep first, so the
// values present at start hold for a full period.
std::string generate_admin_token() {
  std::array<uint8_t, 24> raw{};
  if (!crypto::random_bytes(raw)) fatal("CSPRNG unavailable");
  std::string token = base64::encode_url(raw);
  // The token can be rebuilt from the raw bytes, so they are cleared as well.
  crypto::wipe(raw.data(), raw.size());
  return token;
}

Result<void> write_token_file(const std::string& path, std::string_view token) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Error{std::strerror(errno)};
  // The mode given to open applies only to a file it creates. An existing file is narrowed here,
  // before token bytes go in.
  if (::fchmod(fd.get(), 0600) != 0) return Error{std::strerror(errno)};
  size_t off = 0;
  while (off < token.size()) {
    ssize_t n = ::write(fd.get(), token.data() + off, token.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::string TokenRotation::run_once() {
  std::string token = generate_admin_token();
  // Setting comes before writing, so the file does not receive a token that is not yet in force.
  token_->set(token);
  if (audit_) audit_->record("token_rotated", "-", "");
  if (token_file_) {
    auto written = write_token_file(*token_file_, token);
    if (!written) {
      log_line("[vpn-control] token file " + *token_file_ +
               " write failed: " + written.error_text());
    }
  }
  return token;
}

void run_token_rotation(TokenRotation rotation, std::chrono::seconds period) {
  while (true) {
    std::this_thread::sleep_for(period);
    std::string token = rotation.run_once();
    // The loop has no use for the returned copy and clears it before the string is freed.
    crypto::wipe(token.data(), token.size());
  }
}

PeerLimitRefresh::PeerLimitRefresh(std::string billing_api, std::string server_id,
                                   std::shared_ptr<std::atomic<uint64_t>> limit, uint64_t initial,
                                   Fetch fetch)
    : limit_(std::move(limit)), initial_(initial), fetch_(std::move(fetch)) {
  while (!billing_api.empty() && billing_api.back() == '/') billing_api.pop_back();
  // The server id is used exactly as configured (not encoded).
  url_ = billing_api + "/api/vpn/servers/" + server_id + "/limit";
  if (!fetch_) {
    fetch_ = [](const std::string& url) {
      return http::HttpClient{}.request({.method = "GET", .url = url});
    };
  }
}

std::optional<uint64_t> limit_from_answer(const Result<http::Response>& answer) {
  if (!answer || answer->status != 200) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value instead of a throw that would escape the
  // loop.
  auto v = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("max_peers");
  // Refuses -1, 5.0 and "5"; 0 is accepted as a limit.
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

uint64_t PeerLimitRefresh::run_once() {
  // A failure goes back to the initial limit, not to the last one fetched: with 5 at start and 50
  // fetched, one failed query gives 5 again.
  uint64_t next = limit_from_answer(fetch_(url_)).value_or(initial_);
  // exchange returns the value it replaced in the same atomic step, so the log line names the real
  // predecessor.
  uint64_t old = limit_->exchange(next);
  if (old != next) {
    log_line("[vpn-control] max_peers updated: " + std::to_string(old) + " -> " +
             std::to_string(next));
  }
  return next;
}

void run_peer_limit_refresh(PeerLimitRefresh refresh, std::chrono::seconds period) {
  while (true) {
    std::this_thread::sleep_for(period);
    (void)refresh.run_once();
  }
}

}  // namespace vpn::control
