// Fuzzes the credentials file reader with arbitrary file text. Properties: no crash; no value
// holds a line feed; the text written for the record is refused exactly when a value holds a line
// break, and otherwise reads back as the same record; the tunnel host rule takes any value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "device_auth/credentials.h"

using namespace vpn;
using namespace vpn::device_auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Credentials c = parse_credentials(text);
  const std::string* values[] = {&c.customer_id, &c.email,        &c.token,         &c.server_id,
                                 &c.tunnel_name, &c.tunnel_token, &c.tunnel_server, &c.vpn_token};
  bool breaks = false;
  for (const std::string* v : values) {
    if (v->find('\n') != std::string::npos) std::abort();
    if (v->size() > size) std::abort();
    breaks = breaks || v->find('\r') != std::string::npos;
  }
  auto written = format_credentials(c);
  if (written.ok() == breaks) std::abort();
  if (written.ok() && !(parse_credentials(*written) == c)) std::abort();

  // The file's own e-mail as the allow-list: whatever it holds, the rule must not crash, and a
  // host it allows is never empty.
  const std::string list = c.email;
  EnvReader env = [&list](const char*) -> std::optional<std::string> { return list; };
  if (tunnel_server_allowed(c.tunnel_server, env) && tunnel_host(c.tunnel_server).empty()) {
    std::abort();
  }
  return 0;
}
