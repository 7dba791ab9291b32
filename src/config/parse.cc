// The YAML schema of the configuration: one document whose top level is a mapping, read key by key
// into the records. Unknown keys are skipped at every level; a repeated key, a missing required key
// or a value of the wrong kind is an error with the reader's position.
#include <limits>
#include <set>

#include "config/config.h"
#include "config/yaml_tree.h"

namespace vpn::config {
namespace {

// A parse failure: the reader's text and, where known, the node it is about.
using ParseError = YamlError;
using Node = YamlNode;

Error to_error(const std::string& path, const ParseError& e) {
  std::string text = "parse " + path + ": " + e.text;
  if (e.mark.known) {
    text += " at line " + std::to_string(e.mark.line + 1) + " column " +
            std::to_string(e.mark.column + 1);
  }
  return Error{std::move(text)};
}

// Words for what was found. Null is tested first because a null is also a scalar and would
// otherwise print as the string "~" or "null". Other plain scalars are called strings, numbers and
// booleans included.
std::string describe(const Node& n) {
  if (n.is_null()) return "unit value";
  switch (n.kind) {
    case Node::Kind::kSequence:
      return "sequence";
    case Node::Kind::kMapping:
      return "map";
    default:
      return "string \"" + n.text + "\"";
  }
}

// `mesh: 5` gives: invalid type: string "5", expected a boolean. The mark is that of the offending
// value, not of its key.
ParseError wrong_type(const Node& n, std::string_view expected) {
  return ParseError{"invalid type: " + describe(n) + ", expected " + std::string(expected),
                    n.mark};
}

// Reads one mapping field by field; each reader either stores its value or records an error.
class Fields {
 public:
  // Keeps a reference and a view, so the node and the text behind `what` must outlive the object.
  // The readers below pass a node of the live tree and a string literal.
  Fields(const Node& map, std::string_view what) : map_(map), what_(what) {}

  // Checks that the node is a mapping without repeated keys. Call first.
  bool check(std::optional<ParseError>& err) {
    if (map_.kind != Node::Kind::kMapping) {
      err = wrong_type(map_, what_);
      return false;
    }
    // The views point into the key nodes, which the tree keeps alive. Keys compare by their text,
    // so a quoted and an unquoted spelling of the same name count as a repeat, and so does a
    // repeated key that no reader knows.
    std::set<std::string_view> seen;
    for (const auto& [key, value] : map_.pairs) {
      // A sequence or mapping used as a key can never match a field name, so it is passed over
      // like an unknown key.
      if (key->kind != Node::Kind::kScalar) continue;
      if (!seen.insert(key->text).second) {
        err = ParseError{"duplicate field `" + key->text + "`", key->mark};
        return false;
      }
    }
    return true;
  }

  // The value of `key`, or null when the key does not occur.
  const Node* find(std::string_view key) const {
    // The first match is the only one, because check() has already refused repeated keys. The
    // pointer belongs to the tree and must not outlive it.
    for (const auto& [k, value] : map_.pairs) {
      if (k->kind == Node::Kind::kScalar && k->text == key) return value.get();
    }
    return nullptr;
  }

  // An absent key has no node of its own, so the error points at the start of the mapping that
  // lacks it.
  ParseError missing(std::string_view key) const {
    return ParseError{"missing field `" + std::string(key) + "`", map_.mark};
  }

 private:
  const Node& map_;
  std::string_view what_;
};

// Text: any scalar, taken literally.
std::optional<ParseError> read_text(const Node& n, std::string& out) {
  // Plainness is not examined: an unquoted 8080 becomes the text "8080", a bare ~ becomes "~" and
  // an empty value becomes "". Fields that should treat null as absent go through read_opt_text
  // instead.
  if (n.kind != Node::Kind::kScalar) return wrong_type(n, "a string");
  out = n.text;
  return std::nullopt;
}

std::optional<ParseError> read_opt_text(const Node& n, std::optional<std::string>& out) {
  // Only an unquoted null clears the field; a quoted "null" is kept as four characters of text.
  if (n.is_null()) {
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
std::optional<ParseError> read_uint(const Node& n, T& out, std::string_view type_name) {
  // A quoted or tagged number is text, so "51820" in quotes is refused for a numeric field.
  if (n.kind != Node::Kind::kScalar || !n.plain) return wrong_type(n, type_name);
  std::string_view s = n.text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it. A lone "0x" stays in base 10 and then fails on
  // the letter x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  // A sign with nothing behind it is no number, and a minus sign is accepted only in front of
  // decimal digits, so -0x0 is a type error.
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
    // Catches decimal digits too large for the base, such as the 2 in 0b12 or the 8 in 0o18.
    if (d >= base) return wrong_type(n, type_name);
    value = value * base + d;
    // The cap is applied after every digit so that a very long number cannot wrap the 128-bit
    // accumulator. Before a step the value is below 2^64, so multiplying by at most 16 and adding
    // a digit always fits.
    if (value > std::numeric_limits<uint64_t>::max()) value = std::numeric_limits<uint64_t>::max();
  }
  // The range test depends on T: 70000 is refused for a 16-bit field and accepted for a 32-bit
  // one. -5 is refused here as out of range, while -0 passes as 0.
  if ((negative && value != 0) || value > std::numeric_limits<T>::max()) {
    return ParseError{"invalid value: integer `" + n.text + "`, expected " + std::string(type_name),
                      n.mark};
  }
  out = static_cast<T>(value);
  return std::nullopt;
}

// Only these six unquoted spellings are booleans. yes, on, 1 and a quoted "true" are type errors,
// and `out` keeps its value.
std::optional<ParseError> read_bool(const Node& n, bool& out) {
  if (n.kind == Node::Kind::kScalar && n.plain) {
    const std::string& s = n.text;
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

// A single scalar is not promoted to a list of one, and null is refused as well. An empty list is
// accepted and replaces whatever `out` held.
std::optional<ParseError> read_text_list(const Node& n, std::vector<std::string>& out) {
  if (n.kind != Node::Kind::kSequence) return wrong_type(n, "a sequence");
  out.clear();
  for (const auto& item : n.items) {
    std::string s;
    if (auto e = read_text(*item, s)) return e;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

// Calls `read_one` for each element on a fresh record, so keys absent from one element take the
// record's defaults and not the previous element's values. An error stops at the first bad element
// and leaves the earlier ones in `out`; parse_config then discards the whole configuration.
template <typename Record, typename ReadOne>
std::optional<ParseError> read_list(const Node& n, std::vector<Record>& out, ReadOne read_one) {
  if (n.kind != Node::Kind::kSequence) return wrong_type(n, "a sequence");
  out.clear();
  for (const auto& item : n.items) {
    Record r;
    if (auto e = read_one(*item, r)) return e;
    out.push_back(std::move(r));
  }
  return std::nullopt;
}

// The macros keep each record's field list as readable as the schema table it follows.
#define REQUIRE(key, reader, ...)                     \
  do {                                                \
    const Node* v = f.find(key);                      \
    if (v == nullptr) return f.missing(key);          \
    if (auto e = reader(*v, __VA_ARGS__)) return e;   \
  } while (0)
// Both macros expect a local Fields named `f` and return from the enclosing function on an error.
// An absent key leaves the record's default in place, but a key that is present with an empty
// value still reaches its reader: an empty `mtu:` is a type error, whereas an empty `endpoint:`
// reads as not set.
#define OPTIONAL(key, reader, ...)                    \
  do {                                                \
    const Node* v = f.find(key);                      \
    if (v != nullptr) {                               \
      if (auto e = reader(*v, __VA_ARGS__)) return e; \
    }                                                 \
  } while (0)

// Errors surface in the order of these lines, not in document order: with both name and token_url
// absent, name is reported. The same holds for the other record readers.
std::optional<ParseError> read_provider(const Node& n, OAuthProvider& p) {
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

std::optional<ParseError> read_oauth(const Node& n, OAuthConfig& o) {
  Fields f(n, "struct OAuthConfig");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  // The key must occur, yet an empty list satisfies it. read_provider is handed on to read_list
  // through the macro's variable arguments.
  REQUIRE("providers", read_list, o.providers, read_provider);
  OPTIONAL("allowed_emails", read_text_list, o.allowed_emails);
  OPTIONAL("allowed_domains", read_text_list, o.allowed_domains);
  OPTIONAL("token_ttl_hours", read_uint<uint64_t>, o.token_ttl_hours, "u64");
  return std::nullopt;
}

std::optional<ParseError> read_opt_oauth(const Node& n, std::optional<OAuthConfig>& out) {
  // Null leaves `out` untouched. It is still empty at this point, because the record was just
  // created and check() refused a second occurrence of the key.
  if (n.is_null()) return std::nullopt;
  OAuthConfig o;
  if (auto e = read_oauth(n, o)) return e;
  out = std::move(o);
  return std::nullopt;
}

std::optional<ParseError> read_control(const Node& n, std::optional<ControlConfig>& out) {
  // `control:` with nothing after it counts as no control section, so validate() has nothing to
  // check. An empty mapping {} is different: it is a section, and it fails on the missing listen.
  if (n.is_null()) return std::nullopt;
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
  // Assigned only once every field has been read, so an engaged optional always holds a complete
  // record.
  out = std::move(c);
  return std::nullopt;
}

std::optional<ParseError> read_relay(const Node& n, std::optional<RelayConfig>& out) {
  if (n.is_null()) return std::nullopt;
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

// Zero and absent stay distinct: 0 gives an optional holding 0, while null or a missing key leaves
// it empty.
std::optional<ParseError> read_opt_u16(const Node& n, std::optional<uint16_t>& out) {
  if (n.is_null()) return std::nullopt;
  uint16_t v = 0;
  if (auto e = read_uint<uint16_t>(n, v, "u16")) return e;
  out = v;
  return std::nullopt;
}

std::optional<ParseError> read_peer(const Node& n, PeerConfig& p) {
  Fields f(n, "struct PeerConfig");
  std::optional<ParseError> err;
  if (!f.check(err)) return err;
  REQUIRE("public_key", read_text, p.public_key);
  // Required, but an empty list passes; the entries are kept as text and their address syntax is
  // not examined here.
  REQUIRE("allowed_ips", read_text_list, p.allowed_ips);
  OPTIONAL("endpoint", read_opt_text, p.endpoint);
  OPTIONAL("persistent_keepalive", read_opt_u16, p.persistent_keepalive);
  return std::nullopt;
}

// The root record is filled in place, so after an error it may be half set. Its caller returns the
// error and drops it.
std::optional<ParseError> read_vpn(const Node& n, VpnConfig& c) {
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
  OPTIONAL("state_db", read_opt_text, c.state_db);
  return std::nullopt;
}

#undef REQUIRE
#undef OPTIONAL

}  // namespace

// The records copy their text out of the node tree, so the result stays valid after `docs` and
// `text` are gone.
Result<VpnConfig> parse_config(std::string_view text, const std::string& path) {
  YamlDocuments docs = parse_yaml(text);
  // Tested before the roots, because the reader can report an error after it has already completed
  // a document.
  if (docs.error) return to_error(path, *docs.error);
  // Input that is blank or holds only comments has no document at all and ends here. A lone "---"
  // does start one, whose root is a null scalar.
  if (docs.roots.empty()) return to_error(path, ParseError{"no YAML document", {}});
  if (docs.roots.size() > 1) {
    return to_error(path, ParseError{"more than one YAML document", docs.roots[1]->mark});
  }
  // An empty document reads as an empty mapping.
  Node empty;
  // The record readers then report the first missing required key, address, instead of a type
  // error. This node has no known mark, so that message has no position.
  empty.kind = Node::Kind::kMapping;
  // A reference to one of two existing nodes, not a copy; `empty` is declared outside the
  // expression so that it lives as long as `root`.
  const Node& root = docs.roots[0]->is_null() ? empty : *docs.roots[0];
  VpnConfig config;
  if (auto e = read_vpn(root, config)) return to_error(path, *e);
  return config;
}

}  // namespace vpn::config
