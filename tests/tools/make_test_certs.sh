#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates it signs, with openssl, for the TLS tests:
#   make_test_certs.sh <dir> <name>=<subjectAltName> ...
# writes <dir>/ca.pem, <dir>/ca.key and, per name, <dir>/<name>.pem and <dir>/<name>.key, e.g.
#   make_test_certs.sh /tmp/x good=DNS:localhost,IP:127.0.0.1 other=DNS:other.test
# Prints "ok" when every certificate was made. Keys are P-256, valid for two days.
set -euo pipefail
dir=$1
shift
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=vpn-test-ca -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
for spec in "$@"; do
  name=${spec%%=*}
  san=${spec#*=}
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
    -keyout "$name.key" -out "$name.csr" >/dev/null 2>&1
  echo "subjectAltName=$san" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$name.ext" -out "$name.pem" >/dev/null 2>&1
done
echo ok
