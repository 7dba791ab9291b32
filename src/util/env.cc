// Environment access with the UTF-8 rule.
#include "util/env.h"

#include <cstdlib>

#include "util/utf8.h"

namespace vpn {

std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace vpn
