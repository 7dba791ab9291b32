// Fuzzes the device login's reading of the account service's JSON answers: the registration
// answer and the check answer. Properties: no crash and no exception; a confirmed record either
// is refused for storing (a value with a line break) or is read back from its file text as the
// same record; the check request built from any device code keeps its fixed head and tail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device_auth/credentials.h"
#include "device_auth/device_login.h"

using namespace vpn;
using namespace vpn::device_auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  auto registration = parse_registration(body);
  if (!registration.ok() && registration.error_text() != "no token" &&
      registration.error_text() != "no login_url") {
    std::abort();
  }
  if (registration.ok()) {
    const std::string request = check_request("acct.test", registration->device_code);
    if (!request.starts_with("GET /api/auth/device/check HTTP/1.1\r\nHost: acct.test\r\n") ||
        !request.ends_with("\r\nConnection: close\r\n\r\n")) {
      std::abort();
    }
  }

  auto record = parse_confirmed(body);
  if (record) {
    auto text = format_credentials(*record);
    if (text.ok() && !(parse_credentials(*text) == *record)) std::abort();
    if (!text.ok() && !text.error_text().starts_with("credentials not stored: ")) std::abort();
  }
  return 0;
}
