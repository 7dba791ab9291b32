#!/usr/bin/env bash
# The command line as an operator meets it: one-shot commands, the usage line, every start-up error
# with its exact text and status, and a clean stop on SIGTERM and SIGINT.
#
#   host ── netns vpncli-$$ (lo only): vpn-server runs here for the start/stop cases
set -euo pipefail
source "$(dirname "$0")/lib/secrets.bash"

bin=${VPN_SERVER_BIN:-build/vpn-server}
bin=$(readlink -f "$bin")
ns="vpncli-$$"
dir=$(mktemp -d /tmp/vpn-cli.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  keep_captured "$dir" cli || echo "FAIL: could not keep the captured output" >&2
  rm -rf "$dir"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

fails=0
check() {  # name, want status, want stderr (exact), command...
  local name=$1 want_rc=$2 want_err=$3
  shift 3
  local rc=0
  "$@" >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  local err
  err=$(cat "$dir/err")
  if [ "$rc" != "$want_rc" ] || [ "$err" != "$want_err" ] || [ -s "$dir/out" ]; then
    echo "FAIL $name: status $rc (want $want_rc)"
    echo "  stderr: $err"
    echo "  want:   $want_err"
    [ -s "$dir/out" ] && echo "  unexpected stdout: $(cat "$dir/out")"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}

sh_line="[korvel] self-hosted mode — device authentication skipped"
new_key "$dir/node.key"
key=$(cat "$dir/node.key")
base="address: 10.77.0.1/24
listen_port: 0
private_key: $key
dns_upstream: 127.0.0.1
"
cfg() {  # name, extra yaml -> path
  printf '%s%s' "$base" "$2" >"$dir/$1.yaml"
  echo "$dir/$1.yaml"
}
sh() { env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 "$@"; }

# One-shot commands.
check "--version" 0 "vpn-server 1.5.6" env -i "$bin" --version
check "-v ignores the rest" 0 "vpn-server 1.5.6" env -i "$bin" -v extra args
check "--VERSION is a path" 1 "$sh_line
Error: read --VERSION: No such file or directory" sh "$bin" --VERSION

# --genkey: two lines on stderr, the public key is what wg computes from the private key.
"$bin" --genkey extra >"$dir/out" 2>"$dir/err"
[ ! -s "$dir/out" ] || { echo "FAIL genkey wrote to stdout"; fails=$((fails + 1)); }
priv=$(sed -n 's/^Private: //p' "$dir/err")
pub=$(sed -n 's/^Public:  //p' "$dir/err")
if [ "$(wc -l <"$dir/err")" = 2 ] && [ ${#priv} = 44 ] && [ "$(echo "$priv" | wg pubkey)" = "$pub" ]; then
  echo "ok   --genkey matches wg pubkey"
else
  echo "FAIL --genkey: $(cat "$dir/err")"
  fails=$((fails + 1))
fi

# An unusable random source, in a private mount namespace so the host's /dev is untouched.
check "--genkey with /dev/urandom empty" 1 "failed to read /dev/urandom: unexpected end of file" \
  unshare -m sh -c 'mount --bind /dev/null /dev/urandom && exec "$0" --genkey' "$bin"
check "--genkey without /dev/urandom" 1 "failed to open /dev/urandom: No such file or directory" \
  unshare -m sh -c 'mount -t tmpfs none /dev && exec "$0" --genkey' "$bin"

# Paths and start-up errors.
check "no path, no VPN_CONFIG" 1 "$sh_line
Usage: vpn-server <config.yaml> | --genkey" sh "$bin"
check "empty path" 1 "$sh_line
Error: read : No such file or directory" sh "$bin" ""
check "VPN_CONFIG used without argument" 1 "$sh_line
Error: read $dir/nope.yaml: No such file or directory" sh VPN_CONFIG="$dir/nope.yaml" "$bin"
check "argument not UTF-8" 1 "Error: argument 1 is not valid UTF-8" sh "$bin" $'\xff.yaml'
printf 'address: caf\xe9\n' >"$dir/latin1.yaml"
check "file not UTF-8" 1 "$sh_line
Error: read $dir/latin1.yaml: stream did not contain valid UTF-8" sh "$bin" "$dir/latin1.yaml"
printf 'address: a\nlisten_port: 70000\nprivate_key: k\n' >"$dir/port.yaml"
check "port out of range" 1 "$sh_line
Error: parse $dir/port.yaml: invalid value: integer \`70000\`, expected u16 at line 2 column 14" \
  sh "$bin" "$dir/port.yaml"
printf 'address: a\nlisten_port: ${PATH}\nprivate_key: k\n' >"$dir/subst.yaml"
check "substitution outside the allowlist" 1 "$sh_line
[config] WARN: \${PATH} not in allowlist, ignored
Error: parse $dir/subst.yaml: invalid type: unit value, expected u16 at line 2 column 13" \
  sh "$bin" "$dir/subst.yaml"
check "missing field" 1 "$sh_line
Error: parse $dir/nokey.yaml: missing field \`private_key\` at line 1 column 1" \
  sh "$bin" "$(printf 'address: a\nlisten_port: 1\n' >"$dir/nokey.yaml"; echo "$dir/nokey.yaml")"
check "blank auth token" 1 "$sh_line
Error: control.auth_token must not be empty" \
  sh "$bin" "$(cfg blank $'control:\n  listen: 127.0.0.1:0\n  auth_token: "   "\n')"
check "verify without billing" 1 "$sh_line
Error: control.verify_device_tokens requires control.billing_api" \
  sh "$bin" "$(cfg verify $'control:\n  listen: 127.0.0.1:0\n  auth_token: t\n  verify_device_tokens: true\n')"

# A running node stops on SIGTERM and on SIGINT with status 0, within about a second.
for sig in TERM INT; do
  ok_cfg=$(cfg "run$sig" '')
  ip netns exec "$ns" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 "$bin" "$ok_cfg" \
    >"$dir/run.out" 2>"$dir/run.err" &
  pid=$!
  pids+=("$pid")
  deadline=$((SECONDS + 10))
  until grep -q '^\[vpn\] starting with' "$dir/run.err"; do
    [ $SECONDS -lt $deadline ] || { echo "FAIL SIG$sig: node did not start"; cat "$dir/run.err"; exit 1; }
    sleep 0.1
  done
  sleep 0.5  # let the node install its signal handlers
  start=$(date +%s%N)
  kill -"$sig" "$pid"
  rc=0
  wait "$pid" || rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  if [ "$rc" = 0 ] && grep -qx '\[vpn\] shutting down...' "$dir/run.err" && [ "$ms" -lt 3000 ]; then
    echo "ok   SIG$sig stops the node (${ms} ms)"
  else
    echo "FAIL SIG$sig: status $rc after ${ms} ms"
    cat "$dir/run.err"
    fails=$((fails + 1))
  fi
  grep -qx '\[vpn\] starting with address=10.77.0.1/24, peers=0, exit_node=false' "$dir/run.err" ||
    { echo "FAIL start line"; fails=$((fails + 1)); }
done

[ "$fails" = 0 ] || { echo "$fails case(s) failed"; exit 1; }
