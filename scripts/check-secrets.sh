#!/usr/bin/env bash
# Looks for the end-to-end tests' secrets in what the tests captured: the known ones
# (tests/e2e/lib/secrets.bash) and those the tests met at run time (lines "<name>\t<value>" in any
# file named runtime-secrets under the given folders). Every other file under the given folders, and
# every given file, is searched. Each find is printed as
#   LEAK: <file> holds <secret name> (<its first 4 characters>...)
# never the whole secret, and the status is 1; 0 when nothing is found.
#   bash scripts/check-secrets.sh <folder or file>...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/e2e/lib/secrets.bash"
[ $# -gt 0 ] || { echo "usage: check-secrets.sh <folder or file>..." >&2; exit 2; }
for path in "$@"; do
  [ -e "$path" ] || { echo "secret check: no $path" >&2; exit 2; }
done

names=()
values=()
for name in "${known_secret_names[@]}"; do
  names+=("$name")
  values+=("${!name}")
done
# WireGuard keys also as hex, the form of wg's configuration interface.
for i in "${!known_wg_keys[@]}"; do
  names+=("known_wg_keys[$i]" "known_wg_keys[$i] (hex)")
  values+=("${known_wg_keys[$i]}" "$(base64 -d <<<"${known_wg_keys[$i]}" | od -An -v -tx1 | tr -d ' \n')")
done
while IFS=$'\t' read -r name value; do
  [ -n "$value" ] || continue
  names+=("$name")
  values+=("$value")
done < <(find "$@" -type f -name runtime-secrets -exec cat {} + 2>/dev/null)

leaks=0
for i in "${!values[@]}"; do
  value=${values[$i]}
  # A short value would turn up by chance.
  if [ ${#value} -lt 8 ]; then
    echo "LEAK CHECK: ${names[$i]} is shorter than 8 characters and cannot be looked for" >&2
    leaks=$((leaks + 1))
    continue
  fi
  while IFS= read -r -d '' file; do
    echo "LEAK: $file holds ${names[$i]} (${value:0:4}...)" >&2
    leaks=$((leaks + 1))
  done < <(grep -rlFZ --exclude=runtime-secrets -e "$value" -- "$@" || true)
done
[ "$leaks" = 0 ] || { echo "secret check: $leaks found" >&2; exit 1; }
echo "secret check: none of ${#values[@]} secrets in what the tests captured"
