// Request bodies of the endpoint handlers. Each body is one JSON value read strictly (a key given
// twice, trailing text or malformed JSON is invalid); an object has its keys matched exactly with
// unknown keys ignored, and an array holding the values in field order is accepted as well.
// Optional values without a default may be given as null (the same as absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vpn::control {

struct JoinReq {
  std::string public_key;  // required
  std::string name;
  std::string version;
  std::string fingerprint;
  std::vector<std::string> advertise_routes;
  std::optional<std::string> device_id;
};

struct AddPeerReq {
  std::string public_key;                // required
  std::vector<std::string> allowed_ips;  // required
  std::optional<std::string> endpoint;
  std::optional<uint16_t> persistent_keepalive;
};

struct RekeyReq {
  std::string old_public_key;  // required
  std::string new_public_key;  // required
};

struct EndpointReq {
  std::string endpoint;  // required
};

struct AclRuleReq {
  std::string cidr;    // required
  bool allow = false;  // required
};

struct AclReq {
  std::vector<AclRuleReq> rules;  // required
};

// Every failure is the same to the caller (400 "invalid json"); the text says what was wrong, for
// tests and the fuzz target only.
Result<JoinReq> parse_join_req(std::string_view body);
Result<AddPeerReq> parse_add_peer_req(std::string_view body);
Result<RekeyReq> parse_rekey_req(std::string_view body);
Result<EndpointReq> parse_endpoint_req(std::string_view body);
Result<AclReq> parse_acl_req(std::string_view body);

inline constexpr std::string_view kInvalidJson = "invalid json";

}  // namespace vpn::control
