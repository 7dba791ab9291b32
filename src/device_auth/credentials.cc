// The credentials file: search order, key=value parsing, the text written back, and the tunnel
// host rule that a record must pass before its tunnel token is handed to anyone.
#include "device_auth/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "util/crypto.h"
#include "util/fd.h"
#include "util/text_file.h"
#include "util/utf8.h"

namespace vpn::device_auth {
namespace {

// Reads, checks and writes the account record as key=value lines. One table pairs each text key
// with a pointer to its member, which keeps parse_credentials and format_credentials in step;
// max_peers is handled apart because it is a number. load_credentials walks the paths until a file
// gives a usable record, then clears a tunnel server that tunnel_server_allowed refuses.
// store_credentials formats the record first and then tries the paths until one can be written.
struct Field {
  std::string_view name;
  std::string Credentials::*member;
};

// The text fields in file order; max_peers comes last.
constexpr std::array<Field, 8> kFields = {{
    {"customer_id", &Credentials::customer_id},
    {"email", &Credentials::email},
    {"token", &Credentials::token},
    {"server_id", &Credentials::server_id},
    {"tunnel_name", &Credentials::tunnel_name},
    {"tunnel_token", &Credentials::tunnel_token},
    {"tunnel_server", &Credentials::tunnel_server},
    {"vpn_token", &Credentials::vpn_token},
}};
constexpr std::string_view kMaxPeersKey = "max_peers=";
// A stored record is well under a kilobyte; a larger file is no credentials file.
constexpr size_t kMaxFileBytes = 1 << 20;

// Overwrites the characters in place; the string keeps its length.
void wipe(std::string& s) { crypto::wipe(s.data(), s.size()); }

// Unsigned decimal with one optional leading "+"; nothing else, and it must fit 64 bits.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At v =
    // 1844674407370955161 a digit of 5 still fits and gives UINT64_MAX, while a 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool write_file_0600(const std::string& path, std::string_view text) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // errors show at open
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  if (::fchmod(fd.get(), 0600) != 0) return false;  // an existing file keeps its bits otherwise
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Closing by hand lets a late write error count as failure. release gives up ownership first, so
  // the destructor does not close the descriptor again.
  return ::close(fd.release()) == 0;
}

}  // namespace

// Clears the three tokens only; the other fields are freed as ordinary strings. Each copy of a
// record does this for its own strings.
Credentials::~Credentials() {
  wipe(token);
  wipe(tunnel_token);
  wipe(vpn_token);
}

std::vector<std::string> credential_paths(const EnvReader& env) {
  if (auto file = env("KORVEL_AUTH_FILE"); file && !file->empty()) return {*file};
  return {"/etc/vpn-server/.korvel-auth", env("HOME").value_or("/root") + "/.korvel-auth"};
}

Credentials parse_credentials(std::string_view text) {
  Credentials c;
  std::optional<std::string_view> max_peers;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" counts as part of the line end only before "\n"; on a last line without "\n" it stays
    // in the value.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    for (const Field& f : kFields) {
      // The length test comes first so that the index is in range. Only the "=" right after the
      // name splits the line, so "token=ab=" gives the value "ab=".
      if (line.size() > f.name.size() && line.starts_with(f.name) && line[f.name.size()] == '=') {
        c.*f.member = std::string(line.substr(f.name.size() + 1));
        break;
      }
    }
    // Only the last such line is kept, and it is parsed after the loop. "max_peers=9" followed by
    // "max_peers=x" therefore gives the default, not 9.
    if (line.starts_with(kMaxPeersKey)) max_peers = line.substr(kMaxPeersKey.size());
  }
  if (max_peers) c.max_peers = parse_u64(*max_peers).value_or(kDefaultMaxPeers);
  return c;
}

bool usable(const Credentials& c) { return !c.customer_id.empty() && !c.token.empty(); }

Result<std::string> format_credentials(const Credentials& c) {
  std::string out;
  for (const Field& f : kFields) {
    const std::string& value = c.*f.member;
    if (value.find_first_of("\r\n") != std::string::npos) {
      // Earlier fields, possibly a token, are already in out, so it is cleared before the error
      // returns.
      wipe(out);
      return Error{"credentials not stored: " + std::string(f.name) + " holds a line break"};
    }
    out.append(f.name).append("=").append(value).append("\n");
  }
  out.append(kMaxPeersKey).append(std::to_string(c.max_peers)).append("\n");
  return out;
}

std::string_view tunnel_host(std::string_view tunnel_server) {
  // Without a colon rfind gives npos and the whole text is the host. "relay:443" gives "relay" and
  // "[::1]:443" gives "[::1]", but a bare "::1" is cut to ":".
  return tunnel_server.substr(0, tunnel_server.rfind(':'));
}

bool tunnel_server_allowed(std::string_view tunnel_server, const EnvReader& env) {
  const std::string_view host = tunnel_host(tunnel_server);
  // A text like ":443" has an empty host. It must be refused before the list is read, where a
  // blank entry, as in "a,,b", would equal it.
  if (host.empty()) return false;
  if (host == kDefaultTunnelHost || host == kDefaultRelayHost) return true;
  const auto allowlist = env("TUNNEL_HOST_ALLOWLIST");
  if (!allowlist) return false;
  std::string_view rest = *allowlist;
  while (true) {
    const size_t comma = rest.find(',');
    // Blanks are trimmed from the entry, not from the host. At the last entry comma is npos and
    // substr takes all that is left.
    if (trim_ws(rest.substr(0, comma)) == host) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<Credentials> load_credentials(const EnvReader& env, const Print& print) {
  return load_credentials(credential_paths(env), env, print);
}

std::optional<Credentials> load_credentials(const std::vector<std::string>& paths,
                                            const EnvReader& env, const Print& print) {
  for (const std::string& path : paths) {
    auto text = read_text_file(path, kMaxFileBytes, "too large");
    // A file that is missing, unreadable or over the size limit is passed over without a message,
    // and the next path is tried.
    if (!text) continue;
    Credentials c = parse_credentials(*text);
    // Comes before the usable test so that the text of a skipped file is cleared too.
    wipe(*text);
    if (!usable(c)) continue;
    print("[korvel] Authenticated as " + c.email);
    // The login checked the tunnel server when it stored the file, but a hand edit (or a line
    // smuggled in through another field) never went through that check.
    if (!c.tunnel_server.empty() && !tunnel_server_allowed(c.tunnel_server, env)) {
      print("[korvel] tunnel_server " + c.tunnel_server + " in " + path +
            " is not an allowed tunnel host; no tunnel started");
      // Cleared after the message, which still needs the name. Callers see an empty tunnel_server,
      // the same as in a record that never had one.
      c.tunnel_server.clear();
    }
    return c;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> store_credentials(const Credentials& c,
                                                     const std::vector<std::string>& paths) {
  auto text = format_credentials(c);
  // Formatting comes before any path is opened. Opening truncates, so a refused record leaves an
  // existing file as it was.
  if (!text) return text.error();
  std::optional<std::string> stored;
  for (const std::string& path : paths) {
    if (write_file_0600(path, *text)) {
      // The first success ends the search; files at later paths are not touched.
      stored = path;
      break;
    }
  }
  wipe(*text);
  return stored;
}

}  // namespace vpn::device_auth
