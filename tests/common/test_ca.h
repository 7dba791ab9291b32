// A throw-away CA and server certificates made with openssl at test time
// (tests/tools/make_test_certs.sh), for the TLS stand-in services.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vpn::testing {

// Writes dir/ca.pem and, per (name, subjectAltName), dir/name.pem and dir/name.key.
inline bool make_test_certs(const std::string& dir,
                            const std::vector<std::pair<std::string, std::string>>& certs) {
  std::string command =
      "bash " + std::string(VPN_SOURCE_DIR) + "/tests/tools/make_test_certs.sh " + dir;
  for (const auto& [name, san] : certs) command += " " + name + "=" + san;
  return run_capture(command) == "ok\n";
}

}  // namespace vpn::testing
