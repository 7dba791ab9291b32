// The configuration loader on arbitrary text: substitution and parsing must end in a record or an
// error text, never a crash or a hang.
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = vpn::config::parse_config(vpn::config::substitute_env(text), "fuzz.yaml");
  if (parsed.ok()) {
    (void)vpn::config::validate(*parsed);
  } else if (parsed.error_text().rfind("parse fuzz.yaml: ", 0) != 0) {
    __builtin_trap();  // every failure names the file
  }
  return 0;
}
