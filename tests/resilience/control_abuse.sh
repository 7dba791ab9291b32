#!/usr/bin/env bash
# The control API under abuse, against a node in its own namespace (control on 127.0.0.1:7850):
#  1. Idle connections: as many connections as `max_connections` held open without a byte while a
#     normal client polls: each poll gets the fixed 503 quickly, and a poll is served as soon as
#     one idle connection closes.
#  2. Bad tokens: REQUESTS requests with bad bearer tokens from 50 loopback addresses
#     (127.0.0.101-150), paced over SECONDS_RUN: every request is answered 401 or 429, the audit
#     file grows by one line per request, and the node's resident memory, threads and open
#     descriptors are the same after as before (after a warm-up round, once the connection threads
#     have ended; memory within RSS_SLACK_KB).
# The long form (default: max_connections 512, 10,000 requests in 60 s) prints the figures; SHORT=1
# (the test command's, a few seconds) holds 64 connections and sends 1,000 requests as fast as they go.
# Uses tests/tools/control_abuse.py.
#
#   ns abuse (lo only): vpn-server, control 127.0.0.1:7850; the clients bind 127.0.0.x
set -euo pipefail
source "$(dirname "$0")/../e2e/lib/netns.bash"
e2e_init abuse
tool="$(dirname "$0")/../tools/control_abuse.py"

if [ -n "${SHORT:-}" ]; then
  conns=64 requests=${REQUESTS:-1000} seconds=${SECONDS_RUN:-0}
else
  conns=512 requests=${REQUESTS:-10000} seconds=${SECONDS_RUN:-60}
fi
rss_slack_kb=${RSS_SLACK_KB:-2048}
port=7850

fail() { echo "FAIL: $*" >&2; exit 1; }
value() { sed -n "s/^$1=//p" <<<"$2"; }

n="abuse-n-$$"
new_ns "$n"
node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
dns_upstream: 127.0.0.1
control:
  listen: 127.0.0.1:$port
  auth_token: $secret_admin_token
  max_connections: $conns
YAML
node_start "$n" "$dir/node.yaml" VPN_AUDIT_LOG="$dir/audit.log"
wait_for 10 "the control server" grep -q "^\[vpn-control\] listening on 127.0.0.1:$port" "$node_log"

abuse() { ip netns exec "$n" python3 "$tool" "$@" --port "$port"; }
# "<resident KiB> <threads> <open descriptors>" of the node.
sample() {
  local fds
  fds=$(find "/proc/$node_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  awk -v fds="$fds" '/^VmRSS:/ {r = $2} /^Threads:/ {t = $2} END {print r, t, fds}' \
    "/proc/$node_pid/status"
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$node_pid/status"; }
threads_at_most() { [ "$(threads)" -le "$1" ]; }
audit_lines() { if [ -f "$dir/audit.log" ]; then wc -l <"$dir/audit.log"; else echo 0; fi; }

# The node's threads once started, without any connection being served.
base_threads=$(threads)

# 1. Idle connections.
out=$(abuse idle --connections "$conns" --polls 20 --token "$secret_admin_token")
[ "$(value busy "$out")" = 20 ] && [ "$(value other "$out")" = 0 ] ||
  fail "polls while $conns connections were held: $out"
awk -v m="$(value busy_max_ms "$out")" 'BEGIN {exit !(m < 1000)}' || fail "a slow 503: $out"
[ "$(value served_status "$out")" = 200 ] || fail "no poll served after a close: $out"
echo "ok   $conns idle connections: every poll got the fixed 503, one was served after a close"
idle_out=$out
wait_for 15 "the idle connections' threads to end" threads_at_most "$base_threads"

# 2. Bad tokens: a warm-up round (the C library's caches of thread stacks and memory arenas),
# then the measured one.
abuse flood --requests 200 --first 127.0.0.201 >/dev/null
wait_for 10 "the warm-up's threads to end" threads_at_most "$base_threads"
before=$(sample)
lines_before=$(audit_lines)
out=$(abuse flood --requests "$requests" --seconds "$seconds")
wait_for 10 "the connection threads to end" threads_at_most "$base_threads"
after=$(sample)
lines_after=$(audit_lines)
s401=$(value status_401 "$out")
s429=$(value status_429 "$out")
answered=$((${s401:-0} + ${s429:-0}))
[ "$answered" = "$requests" ] || fail "answers to $requests bad-token requests: $out"
[ $((lines_after - lines_before)) = "$requests" ] ||
  fail "the audit file grew by $((lines_after - lines_before)) lines for $requests requests"
read -r rss0 thr0 fd0 <<<"$before"
read -r rss1 thr1 fd1 <<<"$after"
[ "$thr1" = "$thr0" ] && [ "$fd1" = "$fd0" ] || fail "threads $thr0 -> $thr1, descriptors $fd0 -> $fd1"
[ $((rss1 - rss0)) -le "$rss_slack_kb" ] || fail "resident memory grew from $rss0 to $rss1 KiB"
echo "ok   $requests bad-token requests from 50 addresses: one audit line each, RSS/threads/fds flat"

if [ -z "${SHORT:-}" ]; then
  echo "figures ($conns idle connections, $requests bad-token requests in $(value elapsed_s "$out") s):"
  echo "  503 while full: median $(value busy_p50_ms "$idle_out") ms, max $(value busy_max_ms "$idle_out") ms"
  echo "  served after a close: $(value served_after_close_ms "$idle_out") ms"
  echo "  answers: 401 ${s401:-0}, 429 ${s429:-0}"
  echo "  RSS $rss0 -> $rss1 KiB, threads $thr0 -> $thr1, descriptors $fd0 -> $fd1"
fi
node_stop
