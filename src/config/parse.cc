// The YAML schema of the configuration: one document whose top level is a mapping, read key by key
// into the records. Unknown keys are skipped at every level; a repeated key, a missing required key
// or a value of the wrong kind is an error with the reader's position.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <limits>
#include <set>

#include "config/config.h"

namespace vpn::config {
namespace {

// A parse failure: the reader's text and, where known, the node it is about.
struct ParseError {
  std::string text;
  YAML::Mark mark;
};

Error to_error(const std::string& path, const ParseError& e) {
  std::string text = "parse " + path + ": " + e.text;
  if (!e.mark.is_null()) {
    text += " at line " + std::to_string(e.mark.line + 1) + " column " +
            std::to_string(e.mark.column + 1);
  }
  return Error{std::move(text)};
}

// Quoted scalars carry the tag "!", plain ones "?"; only plain scalars may be numbers or booleans.
bool is_plain(const YAML::Node& n) { return n.Tag() == "?"; }

std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return "unit value";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    default:
      return "string \"" + n.Scalar() + "\"";
  }
}

ParseError wrong_type(const YAML::Node& n, std::string_view expected) {
  return ParseError{"invalid type: " + describe(n) + ", expected " + std::string(expected),
                    n.Mark()};
}

// Reads one mapping field by field; each reader either stores its value or records an error.
class Fields {
 public:
  Fields(const YAML::Node& map, std::string_view what) : map_(map), what_(what) {}

  // Checks that the node is a mapping without repeated keys. Call first.
  bool check(std::optional<ParseError>& err) {
    if (!map_.IsMap()) {
      err = wrong_type(map_, what_);
      return false;
    }
    std::set<std::string> seen;
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      if (!seen.insert(it->first.Scalar()).second) {
        err = ParseError{"duplicate field `" + it->first.Scalar() + "`", it->first.Mark()};
        return false;
      }
    }
    return true;
  }

  // The value of `key`, or an undefined node when the key does not occur.
  YAML::Node find(std::string_view key) const {
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  ParseError missing(std::string_view key) const {
    return ParseError{"missing field `" + std::string(key) + "`", map_.Mark()};
  }

 private:
  const YAML::Node& map_;
  std::string_view what_;
};

bool present(const YAML::Node& n) { return n.IsDefined(); }
bool null_or_absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Text: any scalar, taken literally (a null node reads as the empty string).
std::optional<ParseError> read_text(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return std::nullopt;
  }
  if (!n.IsScalar()) return wrong_type(n, "a string");
  out = n.Scalar();
  return std::nullopt;
}

std::optional<ParseError> read_opt_text(const YAML::Node& n, std::optional<std::string>& out) {
  if (null_or_absent(n)) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto e = read_text(n, s)) return e;
  out = std::move(s);
  return std::nullopt;
}

// YAML 1.2 core integers: [+]digits, [+]0x.., [+]0o.., [+]0b.. ; a '-' sign is parsed so that the
// message can say the value is out of range for an unsigned field.
template <typename T>
std::optional<ParseError> read_uint(const YAML::Node& n, T& out, std::string_view type_name) {
  if (!n.IsScalar() || !is_plain(n)) return wrong_type(n, type_name);
  std::string_view s = n.Scalar();
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty() || (negative && base != 10)) return wrong_type(n, type_name);
  unsigned __int128 value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return wrong_type(n, type_name);
    }
    if (d >= base) return wrong_type(n, type_name);
    value = value * base + d;
    if (value > std::numeric_limits<uint64_t>::max()) value = std::numeric_limits<uint64_t>::max();
  }
  if ((negative && value != 0) || value > std::numeric_limits<T>::max()) {
    return ParseError{"invalid value: integer `" + n.Scalar() + "`, expected " +
                          std::string(type_name),
                      n.Mark()};
  }
  out = static_cast<T>(value);
  return std::nullopt;
}

std::optional<ParseError> read_bool(const YAML::Node& n, bool& out) {
  if (n.IsScalar() && is_plain(n)) {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return std::nullopt;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return std::nullopt;
    }
  }
  return wrong_type(n, "a boolean");
}

std::optional<ParseError> read_text_list(const YAML::Node& n, std::vector<std::string>& out) {
  if (!n.IsSequence()) return wrong_type(n, "a sequence");
  out.clear();
  for (const auto& item : n) {
    std::string s;
    if (auto e = read_text(item, s)) return e;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

template <typename Record, typename ReadOne>
std::optional<ParseError> read_list(const YAML::Node& n, std::vector<Record>& out,
                                    ReadOne read_one) {
  if (!n.IsSequence()) return wrong_type(n, "a sequence");
  out.clear();
  for (const auto& item : n) {
    Record r;
    if (auto e = read_one(item, r)) return e;
    out.push_back(std::move(r));
  }
  return std::nullopt;
}

// The macros keep each record's field list as readable as the schema table it follows.
#define REQUIRE(key, reader, ...)                    \
  do {                                               \
    YAML::Node v = f.find(key);                      \
    if (!present(v)) return f.missing(key);          \
    if (auto e = reader(v, __VA_ARGS__)) return e;   \
  } while (0)
#define OPTIONAL(key, reader, ...)                   \
  do {                                               \
    YAML::Node v = f.find(key);                      \
    if (present(v)) {                                \
      if (auto e = reader(v, __VA_ARGS__)) return e; \
    }                                                \
  } while (0)

std::optional<ParseError> read_provider(const YAML::Node& n, OAuthProvider& p) {
  Fields f(n, "struct OAuthProvider");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  REQUIRE("name", read_text, p.name);
  REQUIRE("client_id", read_text, p.client_id);
  REQUIRE("client_secret", read_text, p.client_secret);
  REQUIRE("auth_url", read_text, p.auth_url);
  REQUIRE("token_url", read_text, p.token_url);
  REQUIRE("userinfo_url", read_text, p.userinfo_url);
  REQUIRE("redirect_uri", read_text, p.redirect_uri);
  OPTIONAL("scopes", read_text_list, p.scopes);
  return std::nullopt;
}

std::optional<ParseError> read_oauth(const YAML::Node& n, OAuthConfig& o) {
  Fields f(n, "struct OAuthConfig");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  REQUIRE("providers", read_list, o.providers, read_provider);
  OPTIONAL("allowed_emails", read_text_list, o.allowed_emails);
  OPTIONAL("allowed_domains", read_text_list, o.allowed_domains);
  OPTIONAL("token_ttl_hours", read_uint<uint64_t>, o.token_ttl_hours, "u64");
  return std::nullopt;
}

std::optional<ParseError> read_opt_oauth(const YAML::Node& n, std::optional<OAuthConfig>& out) {
  if (n.IsNull()) return std::nullopt;
  OAuthConfig o;
  if (auto e = read_oauth(n, o)) return e;
  out = std::move(o);
  return std::nullopt;
}

std::optional<ParseError> read_control(const YAML::Node& n, std::optional<ControlConfig>& out) {
  if (n.IsNull()) return std::nullopt;
  Fields f(n, "struct ControlConfig");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  ControlConfig c;
  REQUIRE("listen", read_text, c.listen);
  REQUIRE("auth_token", read_text, c.auth_token);
  OPTIONAL("max_peers", read_uint<uint64_t>, c.max_peers, "u64");
  OPTIONAL("rate_limit_per_min", read_uint<uint32_t>, c.rate_limit_per_min, "u32");
  OPTIONAL("peer_ttl_hours", read_uint<uint64_t>, c.peer_ttl_hours, "u64");
  OPTIONAL("tls_cert", read_opt_text, c.tls_cert);
  OPTIONAL("tls_key", read_opt_text, c.tls_key);
  OPTIONAL("token_rotate_hours", read_uint<uint64_t>, c.token_rotate_hours, "u64");
  OPTIONAL("token_file", read_opt_text, c.token_file);
  OPTIONAL("oauth", read_opt_oauth, c.oauth);
  OPTIONAL("server_id", read_opt_text, c.server_id);
  OPTIONAL("billing_api", read_opt_text, c.billing_api);
  OPTIONAL("allowed_origin", read_opt_text, c.allowed_origin);
  OPTIONAL("verify_device_tokens", read_bool, c.verify_device_tokens);
  OPTIONAL("device_verify_cache_secs", read_uint<uint64_t>, c.device_verify_cache_secs, "u64");
  OPTIONAL("max_connections", read_uint<uint64_t>, c.max_connections, "u64");
  out = std::move(c);
  return std::nullopt;
}

std::optional<ParseError> read_relay(const YAML::Node& n, std::optional<RelayConfig>& out) {
  if (n.IsNull()) return std::nullopt;
  Fields f(n, "struct RelayConfig");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  RelayConfig r;
  REQUIRE("listen", read_text, r.listen);
  OPTIONAL("stun_servers", read_text_list, r.stun_servers);
  OPTIONAL("stun_interval_secs", read_uint<uint64_t>, r.stun_interval_secs, "u64");
  out = std::move(r);
  return std::nullopt;
}

std::optional<ParseError> read_opt_u16(const YAML::Node& n, std::optional<uint16_t>& out) {
  if (n.IsNull()) return std::nullopt;
  uint16_t v = 0;
  if (auto e = read_uint<uint16_t>(n, v, "u16")) return e;
  out = v;
  return std::nullopt;
}

std::optional<ParseError> read_peer(const YAML::Node& n, PeerConfig& p) {
  Fields f(n, "struct PeerConfig");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  REQUIRE("public_key", read_text, p.public_key);
  REQUIRE("allowed_ips", read_text_list, p.allowed_ips);
  OPTIONAL("endpoint", read_opt_text, p.endpoint);
  OPTIONAL("persistent_keepalive", read_opt_u16, p.persistent_keepalive);
  return std::nullopt;
}

std::optional<ParseError> read_vpn(const YAML::Node& n, VpnConfig& c) {
  Fields f(n, "struct VpnConfig");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  REQUIRE("address", read_text, c.address);
  OPTIONAL("address_v6", read_opt_text, c.address_v6);
  REQUIRE("listen_port", read_uint<uint16_t>, c.listen_port, "u16");
  REQUIRE("private_key", read_text, c.private_key);
  OPTIONAL("mtu", read_uint<uint64_t>, c.mtu, "u64");
  OPTIONAL("exit_node", read_bool, c.exit_node);
  OPTIONAL("mesh", read_bool, c.mesh);
  OPTIONAL("dns_upstream", read_opt_text, c.dns_upstream);
  OPTIONAL("public_endpoint", read_opt_text, c.public_endpoint);
  OPTIONAL("control", read_control, c.control);
  OPTIONAL("relay", read_relay, c.relay);
  OPTIONAL("peers", read_list, c.peers, read_peer);
  return std::nullopt;
}

#undef REQUIRE
#undef OPTIONAL

}  // namespace

Result<VpnConfig> parse_config(std::string_view text, const std::string& path) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return to_error(path, ParseError{e.msg, e.mark});
  }
  if (docs.empty()) return to_error(path, ParseError{"no YAML document", YAML::Mark::null_mark()});
  if (docs.size() > 1) {
    return to_error(path, ParseError{"more than one YAML document", docs[1].Mark()});
  }
  YAML::Node root = docs[0];
  // An empty document reads as an empty mapping.
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  VpnConfig config;
  try {
    if (auto e = read_vpn(root, config)) return to_error(path, *e);
  } catch (const YAML::Exception& e) {
    return to_error(path, ParseError{e.msg, e.mark});
  }
  return config;
}

}  // namespace vpn::config
