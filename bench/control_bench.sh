#!/usr/bin/env bash
# Control API throughput: requests/s and p99 latency of an authenticated read (GET /api/v1/peers,
# administrator token) over loopback at 1, 16 and 64 connections, measured with wrk against the
# control test server (one request per connection, as the server always closes).
#   bench/control_bench.sh [build-dir] [seconds-per-run]
# Prints one line per connection count: "connections=N requests_per_sec=R p99=L".
set -euo pipefail
build=${1:-build}
secs=${2:-10}
server="$build/tests/control_test_server"
[ -x "$server" ] || { echo "build $server first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

ulimit -n 65536 2>/dev/null || true
: >"$tmp/server.err"
VPN_AUDIT_LOG="$tmp/audit.log" "$server" --listen 127.0.0.1:0 --token bench-token \
  --rate-limit 0 --max-connections 1024 2>"$tmp/server.err" &
pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*(control port \([0-9]*\)).*/\1/p' "$tmp/server.err")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$tmp/server.err" >&2; exit 1; }

url="http://127.0.0.1:$port/api/v1/peers"
[ "$(curl -s -H 'Authorization: Bearer bench-token' "$url")" = "[]" ] || { echo "server check failed" >&2; exit 1; }

for c in 1 16 64; do
  threads=$(( c < 2 ? 1 : 2 ))
  out=$(wrk -t"$threads" -c"$c" -d"${secs}s" --latency -H 'Authorization: Bearer bench-token' "$url")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  echo "connections=$c requests_per_sec=$rps p99=$p99 ${errors}"
done
