// The configuration records, one field per YAML key, and the loader: read, substitute ${NAME}
// references, parse, validate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vpn::config {

struct OAuthProvider {
  std::string name;
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::string userinfo_url;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

struct OAuthConfig {
  std::vector<OAuthProvider> providers;
  std::vector<std::string> allowed_emails;
  std::vector<std::string> allowed_domains;
  uint64_t token_ttl_hours = 24;
};

struct ControlConfig {
  std::string listen;
  std::string auth_token;
  uint64_t max_peers = 250;
  uint32_t rate_limit_per_min = 10;
  uint64_t peer_ttl_hours = 0;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  uint64_t token_rotate_hours = 0;
  std::optional<std::string> token_file;
  std::optional<OAuthConfig> oauth;
  std::optional<std::string> server_id;
  std::optional<std::string> billing_api;
  std::optional<std::string> allowed_origin;
  bool verify_device_tokens = false;
  uint64_t device_verify_cache_secs = 60;
  uint64_t max_connections = 512;
};

struct RelayConfig {
  std::string listen;
  std::vector<std::string> stun_servers;
  uint64_t stun_interval_secs = 300;
};

struct PeerConfig {
  std::string public_key;
  std::vector<std::string> allowed_ips;
  std::optional<std::string> endpoint;
  std::optional<uint16_t> persistent_keepalive;
};

struct VpnConfig {
  std::string address;
  std::optional<std::string> address_v6;
  uint16_t listen_port = 0;
  std::string private_key;
  uint64_t mtu = 1420;
  bool exit_node = false;
  bool mesh = false;
  std::optional<std::string> dns_upstream;
  std::optional<std::string> public_endpoint;
  std::optional<ControlConfig> control;
  std::optional<RelayConfig> relay;
  std::vector<PeerConfig> peers;
  // The file that keeps the peers and access rules of the control API across restarts; absent:
  // they live in memory only.
  std::optional<std::string> state_db;
};

// Reads the file at `path`, substitutes, parses and validates. The error text is what the start-up
// prints after "Error: ".
Result<VpnConfig> load_config(const std::string& path);

// Replaces every ${NAME} reference in one left-to-right pass; names outside the allowlist print a
// warning and become empty.
std::string substitute_env(std::string_view text);

// Parses one YAML document into a VpnConfig. `path` only names the file in error texts.
Result<VpnConfig> parse_config(std::string_view text, const std::string& path);

// The two cross-field rules; checked only when a control section is present.
Result<void> validate(const VpnConfig& config);

}  // namespace vpn::config
