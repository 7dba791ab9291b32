// A test CA made with openssl at test time, and server certificates it signs: what tests trust
// through VPN_EXTRA_CA_FILE to reach loopback TLS services.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vpn::testing {

// Writes ca.pem/ca.key and, per (name, subjectAltName) pair, {name}.pem and {name}.key into
// `dir`. True when openssl made them all.
inline bool make_test_certs(const std::string& dir,
                            const std::vector<std::pair<std::string, std::string>>& servers) {
  std::string list;
  for (const auto& [name, san] : servers) list += " " + name + ":" + san;
  const std::string script =
      "set -e; cd " + dir + ";"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "  -subj /CN=vpn-test-ca -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE"
      "  -addext keyUsage=critical,keyCertSign >/dev/null 2>&1;"
      "for n in" + list + "; do"
      "  name=${n%%:*}; san=${n#*:};"
      "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=$name"
      "    -keyout $name.key -out $name.csr >/dev/null 2>&1;"
      "  echo subjectAltName=$san > $name.ext;"
      "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      "    -extfile $name.ext -out $name.pem >/dev/null 2>&1;"
      "done; echo ok";
  write_file(dir + "/make-certs.sh", script);
  return run_capture("bash " + dir + "/make-certs.sh") == "ok\n";
}

}  // namespace vpn::testing
