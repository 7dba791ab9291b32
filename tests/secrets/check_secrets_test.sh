#!/usr/bin/env bash
# scripts/check-secrets.sh on planted files: a clean folder passes; a known token, a known key and
# a secret registered at run time are each found and named with the file, the secret never
# printed whole (a key also as hex); a missing folder is an error, not a pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/e2e/lib/secrets.bash"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# check <case> <want status> <want in output (grep -E, or "")> <files: "path:content"...>
check() {
  local name=$1 want=$2 pattern=$3 spec rc=0 out
  shift 3
  rm -rf "$work/run" && mkdir -p "$work/run"
  for spec in "$@"; do
    mkdir -p "$(dirname "$work/run/${spec%%:*}")"
    printf '%s\n' "${spec#*:}" >"$work/run/${spec%%:*}"
  done
  out=$(bash "$top/scripts/check-secrets.sh" "$work/run" 2>&1) || rc=$?
  if [ "$rc" != "$want" ] || { [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; }; then
    echo "FAIL $name: status $rc (want $want), output:"; echo "$out"
    fails=$((fails + 1))
  elif grep -qF -e "$secret_admin_token" -e "${known_wg_keys[3]}" -e runtime-value-7f0c2e <<<"$out"; then
    echo "FAIL $name: a whole secret printed: $out"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}

check "clean output passes" 0 "none of [0-9]+ secrets" \
  "node.1.log:[vpn] data plane up" "a/err:nothing here" "runtime-secrets:$(printf 'x\truntime-value-7f0c2e')"
check "a known token in a nested log" 1 "LEAK: .*/run/t.1/node.7.log holds secret_admin_token \(e2e-\.\.\.\)" \
  "t.1/node.7.log:auth with $secret_admin_token failed"
check "a known key in standard error" 1 "LEAK: .*/run/t.2/err holds known_wg_keys\[3\]" \
  "t.2/err:key=${known_wg_keys[3]}"
check "a known key as hex" 1 "LEAK: .*/run/t.4/uapi.log holds known_wg_keys\[5\] \(hex\)" \
  "t.4/uapi.log:private_key=$(base64 -d <<<"${known_wg_keys[5]}" | od -An -v -tx1 | tr -d ' \n')"
check "a secret met at run time" 1 "LEAK: .*/run/t.3/audit.log holds state_token \(runt\.\.\.\)" \
  "t.3/audit.log:1	auth	ip	runtime-value-7f0c2e" "runtime-secrets:$(printf 'state_token\truntime-value-7f0c2e')"
check "a short run-time secret is an error" 1 "shorter than 8" \
  "runtime-secrets:$(printf 'tiny\tabc')"

rc=0
bash "$top/scripts/check-secrets.sh" "$work/no-such-folder" >/dev/null 2>&1 || rc=$?
if [ "$rc" = 2 ]; then echo "ok   a missing folder is an error"; else echo "FAIL missing folder: $rc"; fails=$((fails + 1)); fi
[ "$fails" = 0 ]
