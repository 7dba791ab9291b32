// Fuzzes device-token verification. Byte 0 chooses the shape: even values pass the rest as a
// token text; odd values take the rest as header and payload JSON (split at the first NUL) and
// sign them with the test key, so the claim rules behind the signature check are reached.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/json_strict.h"
#include "control/jwt.h"
#include "util/base64.h"
#include "util/crypto.h"

using namespace vpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string kKey = "fuzz-key";
  constexpr uint64_t kNow = 1700000000;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  if ((data[0] & 1) == 0) {
    token = rest;
  } else {
    size_t nul = rest.find('\0');
    std::string header = nul == std::string::npos ? "{\"alg\":\"HS256\"}" : rest.substr(0, nul);
    std::string payload = nul == std::string::npos ? rest : rest.substr(nul + 1);
    token = base64::encode_url(crypto::as_bytes(header)) + "." +
            base64::encode_url(crypto::as_bytes(payload));
    auto mac = crypto::hmac_sha256(crypto::as_bytes(kKey), crypto::as_bytes(token));
    token += "." + base64::encode_url(mac);
    (void)control::parse_json_strict(payload);
  }
  auto claims = control::verify_device_token(token, crypto::as_bytes(kKey), "korvel.net", kNow);
  if (claims) {
    if (claims->exp == 0 || claims->exp <= kNow - control::kExpiryLeewaySecs) std::abort();
    std::string id = control::device_id_of(*claims);
    if (!id.empty() && id != claims->tid && id != claims->mid && id != claims->sub) std::abort();
  } else if (claims.error_text() != control::kInvalidDeviceToken) {
    std::abort();
  }
  return 0;
}
