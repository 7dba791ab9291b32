// Device tokens: JSON Web Tokens signed with HMAC-SHA-256 by the account service. Three URL-safe
// base64 segments without padding; header "alg" must be "HS256"; claims iss, exp, sub, tid, sid,
// mid. Every failure is the same refusal so a client learns nothing about which check failed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vpn::control {

inline constexpr std::string_view kInvalidDeviceToken = "invalid device token";
// A token stays valid this long past its "exp" (clock skew between service and node).
inline constexpr uint64_t kExpiryLeewaySecs = 60;

// The issuer text device tokens must carry; shared with the account service. The environment
// variable JWT_ISSUER replaces it (read when the control server starts).
inline constexpr std::string_view kDefaultJwtIssuer = "korvel.net";
inline constexpr const char* kJwtIssuerEnv = "JWT_ISSUER";
// The verification key; without it (unset or empty) the administrator token is the key.
inline constexpr const char* kJwtVerifyKeyEnv = "JWT_VERIFY_KEY";

struct DeviceClaims {
  uint64_t exp = 0;
  std::string sub;
  std::string tid;
  std::string sid;
  std::string mid;
};

// Checks format, signature, issuer and expiry against `now` (UNIX seconds).
Result<DeviceClaims> verify_device_token(std::string_view token, std::span<const uint8_t> key,
                                         std::string_view issuer, uint64_t now);

// First non-empty of tid, mid, sub; empty when all are empty.
std::string device_id_of(const DeviceClaims& claims);

}  // namespace vpn::control
