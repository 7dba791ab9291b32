// Body decoding: strict JSON first (control/json_strict), then a field table per request type that
// accepts the object form and the array form alike.
#include "control/bodies.h"

#include <array>
#include <span>

#include "control/json_strict.h"

namespace vpn::control {
namespace {

using nlohmann::json;

// Turns request bodies into typed requests. Each parser runs the strict JSON reader, has fields()
// line the values up by name or array position, then lets the take_ functions check and copy them
// one at a time. The pointers from fields() borrow from the parsed value, which must stay alive
// until the last copy is made. Parsing stops at the first failure and the half-filled request is
// dropped, so a caller gets a complete request or an error.
const Error kWrongShape{"wrong shape"};
const Error kWrongType{"wrong type"};
const Error kMissing{"missing field"};

// The values of `names` in order (nullptr when absent, and JSON null counts as absent): from an
// object, by exact key; from an array of min_items to names.size() values, by position.
Result<std::vector<const json*>> fields(const json& v, std::span<const std::string_view> names,
                                        size_t min_items) {
  // A slot left as nullptr means the value was not given. A JSON null in the body yields a pointer
  // to a null value instead, so the take_ functions decide what null means.
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(std::string(names[i]));
      if (it != v.end()) out[i] = &*it;
    }
  } else if (v.is_array()) {
    // min_items bounds the array form only; an object lacking a required key passes here and fails
    // in its take_ function. For a join body (1 to 6 values), two values fill slots 0 and 1 and
    // leave 2 to 5 as nullptr, while none or seven are refused.
    if (v.size() < min_items || v.size() > names.size()) return kWrongShape;
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
  } else {
    return kWrongShape;
  }
  return out;
}

// Required: present and of the type. Optional with default: absent, or of the type (null is a
// wrong type here, as for any other value that is not the type).
Result<void> take_string(const json* p, std::string& out, bool required) {
  if (p == nullptr) return required ? Result<void>(kMissing) : Result<void>();
  if (!p->is_string()) return kWrongType;
  out = p->get<std::string>();
  return {};
}

// Optional without default: absent or null means none.
Result<void> take_opt_string(const json* p, std::optional<std::string>& out) {
  if (p == nullptr || p->is_null()) return {};
  if (!p->is_string()) return kWrongType;
  out = p->get<std::string>();
  return {};
}

// An empty array satisfies a required list. One item that is not a string fails the whole list,
// with the earlier items already in out.
Result<void> take_string_list(const json* p, std::vector<std::string>& out, bool required) {
  if (p == nullptr) return required ? Result<void>(kMissing) : Result<void>();
  if (!p->is_array()) return kWrongType;
  out.reserve(p->size());
  for (const json& item : *p) {
    if (!item.is_string()) return kWrongType;
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result<void> take_opt_u16(const json* p, std::optional<uint16_t>& out) {
  if (p == nullptr || p->is_null()) return {};
  // Negative and fractional numbers are not unsigned and stop here. The range is tested on the
  // 64-bit value because 65536 cast straight to 16 bits would become 0; 65535 is the largest
  // accepted.
  if (!p->is_number_unsigned()) return kWrongType;
  uint64_t v = p->get<uint64_t>();
  if (v > 65535) return kWrongType;
  out = static_cast<uint16_t>(v);
  return {};
}

Result<void> take_bool(const json* p, bool& out) {
  if (p == nullptr) return kMissing;
  if (!p->is_boolean()) return kWrongType;
  out = p->get<bool>();
  return {};
}

// Leaves the enclosing function with the error, whatever its Result type, and evaluates expr once.
// The do/while wrapper keeps the expansion a single statement.
#define VPN_TRY(expr)                         \
  do {                                        \
    auto vpn_try_r = (expr);                  \
    if (!vpn_try_r) return vpn_try_r.error(); \
  } while (0)

Result<AclRuleReq> acl_rule(const json& v) {
  static constexpr std::array<std::string_view, 2> kNames{"cidr", "allow"};
  auto f = fields(v, kNames, 2);
  if (!f) return f.error();
  AclRuleReq r;
  VPN_TRY(take_string((*f)[0], r.cidr, true));
  VPN_TRY(take_bool((*f)[1], r.allow));
  return r;
}

}  // namespace

Result<JoinReq> parse_join_req(std::string_view body) {
  static constexpr std::array<std::string_view, 6> kNames{
      "public_key", "name", "version", "fingerprint", "advertise_routes", "device_id"};
  auto v = parse_json_strict(body);
  if (!v) return v.error();
  auto f = fields(*v, kNames, 1);
  if (!f) return f.error();
  JoinReq r;
  VPN_TRY(take_string((*f)[0], r.public_key, true));
  // An array body can leave off trailing values, but cannot skip name, version, fingerprint or the
  // routes with null: those are wrong types. Only device_id accepts null.
  VPN_TRY(take_string((*f)[1], r.name, false));
  VPN_TRY(take_string((*f)[2], r.version, false));
  VPN_TRY(take_string((*f)[3], r.fingerprint, false));
  VPN_TRY(take_string_list((*f)[4], r.advertise_routes, false));
  VPN_TRY(take_opt_string((*f)[5], r.device_id));
  return r;
}

Result<AddPeerReq> parse_add_peer_req(std::string_view body) {
  static constexpr std::array<std::string_view, 4> kNames{"public_key", "allowed_ips", "endpoint",
                                                          "persistent_keepalive"};
  auto v = parse_json_strict(body);
  if (!v) return v.error();
  auto f = fields(*v, kNames, 2);
  if (!f) return f.error();
  AddPeerReq r;
  VPN_TRY(take_string((*f)[0], r.public_key, true));
  VPN_TRY(take_string_list((*f)[1], r.allowed_ips, true));
  VPN_TRY(take_opt_string((*f)[2], r.endpoint));
  VPN_TRY(take_opt_u16((*f)[3], r.persistent_keepalive));
  return r;
}

Result<RekeyReq> parse_rekey_req(std::string_view body) {
  static constexpr std::array<std::string_view, 2> kNames{"old_public_key", "new_public_key"};
  auto v = parse_json_strict(body);
  if (!v) return v.error();
  auto f = fields(*v, kNames, 2);
  if (!f) return f.error();
  RekeyReq r;
  VPN_TRY(take_string((*f)[0], r.old_public_key, true));
  VPN_TRY(take_string((*f)[1], r.new_public_key, true));
  return r;
}

Result<EndpointReq> parse_endpoint_req(std::string_view body) {
  static constexpr std::array<std::string_view, 1> kNames{"endpoint"};
  auto v = parse_json_strict(body);
  if (!v) return v.error();
  auto f = fields(*v, kNames, 1);
  if (!f) return f.error();
  EndpointReq r;
  VPN_TRY(take_string((*f)[0], r.endpoint, true));
  return r;
}

Result<AclReq> parse_acl_req(std::string_view body) {
  static constexpr std::array<std::string_view, 1> kNames{"rules"};
  auto v = parse_json_strict(body);
  if (!v) return v.error();
  auto f = fields(*v, kNames, 1);
  if (!f) return f.error();
  // The array form wraps the list once more, because the outer array holds the single field. [[r1,
  // r2]] gives two rules; [r1, r2] is a wrong shape, having two values for one name. An empty list
  // is accepted, and one bad rule rejects the body.
  const json* rules = (*f)[0];
  if (rules == nullptr) return kMissing;
  if (!rules->is_array()) return kWrongType;
  AclReq r;
  r.rules.reserve(rules->size());
  for (const json& item : *rules) {
    auto rule = acl_rule(item);
    if (!rule) return rule.error();
    r.rules.push_back(std::move(*rule));
  }
  return r;
}

}  // namespace vpn::control
