// The account credentials of a server that belongs to an account (not self-hosted): the record,
// its key=value file (where it is searched, how it is read and written) and the rule for which
// tunnel servers a record may name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.h"
#include "util/result.h"

namespace vpn::device_auth {

// Built-in host names of the account service, kept here only. KORVEL_API_HOST replaces the
// account host; TUNNEL_HOST_ALLOWLIST adds tunnel hosts beside the two defaults.
inline constexpr const char* kDefaultApiHost = "korvel.net";
inline constexpr std::string_view kDefaultTunnelHost = "tunnel.korvel.net";
inline constexpr std::string_view kDefaultRelayHost = "relay.korvel.net";

inline constexpr uint64_t kDefaultMaxPeers = 5;

// The tokens are wiped when the record dies.
struct Credentials {
  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();

  std::string customer_id;
  std::string email;
  std::string token;
  std::string server_id;
  std::string tunnel_name;
  std::string tunnel_token;
  std::string tunnel_server;
  std::string vpn_token;
  uint64_t max_peers = kDefaultMaxPeers;

  bool operator==(const Credentials&) const = default;
};

// Where the file is looked for and written, in order: KORVEL_AUTH_FILE alone when it is set and
// not empty; else /etc/vpn-server/.korvel-auth, then $HOME/.korvel-auth (HOME unset: /root).
std::vector<std::string> credential_paths(const EnvReader& env);

// The key=value lines of a file. Unknown lines are ignored, the last line of a key wins, values
// are taken as they stand; a max_peers that is not an unsigned decimal gives 5.
Credentials parse_credentials(std::string_view text);

// A stored record is usable when it has a customer_id and a token.
bool usable(const Credentials& c);

// The file text. Values are written as they stand, so a value holding a line break would be read
// back as other lines (a smuggled "token=" line wins at the next start): such a record is refused
// with "credentials not stored: {field} holds a line break".
Result<std::string> format_credentials(const Credentials& c);

// The host part of a tunnel server text "host" or "host:port": everything before the last ":",
// as the tunnel client splits it (an IPv6 literal has colons of its own).
std::string_view tunnel_host(std::string_view tunnel_server);

// True when the record's tunnel server names a host we may hand the tunnel token to: one of the
// two built-in hosts, or an entry of TUNNEL_HOST_ALLOWLIST (comma-separated, blanks trimmed,
// compared exactly). An empty server or host is never allowed.
bool tunnel_server_allowed(std::string_view tunnel_server, const EnvReader& env);

using Print = std::function<void(std::string_view)>;

// Searches the paths in order for a usable record and prints "[korvel] Authenticated as {email}".
// A stored tunnel server that is no longer allowed is dropped with its own line, so no tunnel is
// started with the token; the rest of the record stays in use.
std::optional<Credentials> load_credentials(const EnvReader& env, const Print& print);
std::optional<Credentials> load_credentials(const std::vector<std::string>& paths,
                                            const EnvReader& env, const Print& print);

// Writes the record to the first of `paths` that takes it (parent folders created, mode 0600, an
// existing file narrowed to 0600). Returns that path, nothing when every path failed, or the
// error of format_credentials.
Result<std::optional<std::string>> store_credentials(const Credentials& c,
                                                     const std::vector<std::string>& paths);

}  // namespace vpn::device_auth
