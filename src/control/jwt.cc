// Device-token verification, in order: split, header, signature (constant time), payload, issuer,
// expiry. The signature is checked before the payload is parsed so unsigned input never reaches
// the claim rules.
#include "control/jwt.h"

#include "control/json_strict.h"
#include "util/base64.h"
#include "util/crypto.h"

namespace vpn::control {
namespace {

// Turns a signed token into device claims, or into one fixed error built here and shared by each
// refusal. Data flows one way: the token is cut into three segments, the header is decoded and
// parsed, the MAC is checked, and then the payload is decoded and its claims are tested. The
// issuer and expiry decide acceptance, while the identity claims are copied out for device_id_of
// to choose from.
Error invalid() { return Error{std::string(kInvalidDeviceToken)}; }

// A claim that is absent or not a string becomes an empty string, so it does not cause a refusal
// by itself.
std::string string_claim(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<DeviceClaims> verify_device_token(std::string_view token, std::span<const uint8_t> key,
                                         std::string_view issuer, uint64_t now) {
  size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return invalid();
  size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are required; a third one would otherwise end up inside the signature
  // segment.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return invalid();
  }
  std::string_view header_seg = token.substr(0, dot1);
  std::string_view payload_seg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature_seg = token.substr(dot2 + 1);

  auto header_bytes = base64::decode_url(header_seg);
  if (!header_bytes) return invalid();
  auto header = parse_json_strict(
      std::string_view(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size()));
  if (!header || !header->is_object()) return invalid();
  auto alg = header->find("alg");
  // The algorithm is fixed to the one computed below, so the token's own header cannot select
  // another, "none" included.
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return invalid();
  }

  // The MAC covers the first two segments as received, still encoded and with the dot between
  // them, not the decoded bytes.
  auto mac = crypto::hmac_sha256(key, crypto::as_bytes(token.substr(0, dot2)));
  auto signature = base64::decode_url(signature_seg);
  if (!signature || signature->size() != 32 || !crypto::ct_equal(*signature, mac)) {
    return invalid();
  }

  auto payload_bytes = base64::decode_url(payload_seg);
  if (!payload_bytes) return invalid();
  auto payload = parse_json_strict(std::string_view(
      reinterpret_cast<const char*>(payload_bytes->data()), payload_bytes->size()));
  if (!payload || !payload->is_object()) return invalid();

  auto iss = payload->find("iss");
  if (iss == payload->end() || !iss->is_string() || iss->get<std::string>() != issuer) {
    return invalid();
  }
  // Only a JSON integer in the unsigned 64-bit range counts; negative, fractional and exponent
  // forms parse as other number kinds and count as missing.
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number_unsigned()) return invalid();
  DeviceClaims claims;
  claims.exp = exp->get<uint64_t>();
  // The subtraction is unsigned, so a clock below the leeway gives 0 instead of wrapping round.
  // With now = 1000 the limit is 940: an exp of 941 passes and 940 is refused.
  uint64_t limit = now >= kExpiryLeewaySecs ? now - kExpiryLeewaySecs : 0;
  if (claims.exp == 0 || claims.exp <= limit) return invalid();

  claims.sub = string_claim(*payload, "sub");
  claims.tid = string_claim(*payload, "tid");
  claims.sid = string_claim(*payload, "sid");
  claims.mid = string_claim(*payload, "mid");
  return claims;
}

std::string device_id_of(const DeviceClaims& claims) {
  // Empty claims count as absent, which fits string_claim's result for missing ones; sid is not
  // considered.
  if (!claims.tid.empty()) return claims.tid;
  if (!claims.mid.empty()) return claims.mid;
  return claims.sub;
}

}  // namespace vpn::control
