#!/usr/bin/env bash
# The control server as a program: listener fallback lines, the client-address rule seen from a
# real non-loopback peer and from a loopback proxy, the rate limiter, CORS lines, the audit log on
# standard error and in its 0600 file, remote shutdown through a systemctl stand-in, and the HTTP
# client's resolver error in a namespace without DNS.
#
#   [ns ctl-cli-PID]                        [ns ctl-srv-PID]
#    vcc-PID 10.231.7.2/24  <--- veth --->  vcs-PID 10.231.7.1/24
#    curl, http_get                         control_test_server on 0.0.0.0:0 (and lo)
set -euo pipefail
source "$(dirname "$0")/lib/secrets.bash"

: "${VPN_BUILD_DIR:?}"
server="$VPN_BUILD_DIR/tests/control_test_server"
http_get="$VPN_BUILD_DIR/tests/http_get"
srv="ctl-srv-$$"
cli="ctl-cli-$$"
tmp=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  keep_captured "$tmp" control_api || echo "FAIL: could not keep the captured output" >&2
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

port_of() { sed -n 's/.*(control port \([0-9]*\)).*/\1/p' "$1" | head -1; }

ip netns add "$srv"
ip netns add "$cli"
ip link add "vcs-$$" type veth peer name "vcc-$$"
ip link set "vcs-$$" netns "$srv"
ip link set "vcc-$$" netns "$cli"
ip -n "$srv" addr add 10.231.7.1/24 dev "vcs-$$"
ip -n "$cli" addr add 10.231.7.2/24 dev "vcc-$$"
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set "vcs-$$" up
ip -n "$cli" link set "vcc-$$" up

mkdir -p "$tmp/bin"
cat >"$tmp/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >> "$tmp/systemctl.log"
STUB
chmod +x "$tmp/bin/systemctl"

# 1. Empty listen text: loopback, ephemeral port, the line names 127.0.0.1:0.
ip netns exec "$srv" env VPN_AUDIT_LOG="$tmp/a1.log" "$server" --listen "" 2>"$tmp/s1.err" &
pids+=($!)
wait_for 10 grep -q "control port" "$tmp/s1.err" || fail "no listening line"
grep -qE '^\[vpn-control\] listening on 127\.0\.0\.1:0 \(control port [1-9][0-9]*\)$' "$tmp/s1.err" ||
  fail "listening line: $(cat "$tmp/s1.err")"

# 2. An address that cannot be resolved (no DNS in the namespace): fallback, still serving.
ip netns exec "$srv" env VPN_AUDIT_LOG="$tmp/a2.log" "$server" --listen "no-such-host.invalid:9" \
  2>"$tmp/s2.err" &
pids+=($!)
wait_for 30 grep -q "control port" "$tmp/s2.err" || fail "no listening line after fallback"
grep -qE '^\[vpn-control\] bind no-such-host\.invalid:9 failed \(.+\), falling back to ephemeral loopback$' \
  "$tmp/s2.err" || fail "fallback line: $(cat "$tmp/s2.err")"
p2=$(port_of "$tmp/s2.err")
[ "$(ip netns exec "$srv" curl -s -H 'Authorization: Bearer test-admin-token' \
  "http://127.0.0.1:$p2/api/v1/peers")" = "[]" ] || fail "fallback listener does not serve"

# 3. The main instance on every address of its namespace.
ip netns exec "$srv" env PATH="$tmp/bin:$PATH" VPN_AUDIT_LOG="$tmp/audit.log" "$server" \
  --listen 0.0.0.0:0 --rate-limit 3 --origin https://dash.example 2>"$tmp/main.err" &
main_pid=$!
pids+=($main_pid)
wait_for 10 grep -q "control port" "$tmp/main.err" || fail "main server did not start"
port=$(port_of "$tmp/main.err")
url="http://10.231.7.1:$port"

# A non-loopback peer cannot name another client address.
out=$(ip netns exec "$cli" curl -s -i -H 'X-Forwarded-For: 203.0.113.9' -H 'Authorization: Bearer wrong' \
  "$url/api/v1/peers")
grep -q '^HTTP/1.1 401 Unauthorized' <<<"$out" || fail "401 expected: $out"
grep -q '^access-control-allow-origin: https://dash.example' <<<"$out" || fail "CORS on 401"
grep -qP '^\d+\tauth_failed\t10\.231\.7\.2\tpath=/api/v1/peers reason=invalid device token$' "$tmp/audit.log" ||
  fail "audit for non-loopback peer: $(cat "$tmp/audit.log")"

# A loopback proxy can.
ip netns exec "$srv" curl -s -o /dev/null -H 'X-Forwarded-For: 198.51.100.2' "http://127.0.0.1:$port/api/v1/peers"
grep -qP '^\d+\tauth_failed\t198\.51\.100\.2\tpath=/api/v1/peers reason=missing bearer token$' "$tmp/audit.log" ||
  fail "audit for proxied client"

# Rate limit 3 per minute for 10.231.7.2: the refused request above counted as the first.
for i in 2 3; do
  code=$(ip netns exec "$cli" curl -s -o /dev/null -w '%{http_code}' \
    -H 'Authorization: Bearer test-admin-token' "$url/api/v1/peers")
  [ "$code" = 200 ] || fail "request $i: $code"
done
out=$(ip netns exec "$cli" curl -s -i -H 'Authorization: Bearer test-admin-token' "$url/api/v1/metrics")
grep -q '^HTTP/1.1 429 Too Many Requests' <<<"$out" || fail "429 expected: $out"
grep -q '{"error":"rate limit exceeded"}' <<<"$out" || fail "429 body"
grep -qP '^\d+\trate_limited\t10\.231\.7\.2\t/api/v1/metrics$' "$tmp/audit.log" || fail "rate_limited audit"
grep -qE '^\[vpn-audit\] ts=[0-9]+ event=rate_limited ip=10\.231\.7\.2 /api/v1/metrics$' "$tmp/main.err" ||
  fail "rate_limited on stderr"
[ "$(stat -c %a "$tmp/audit.log")" = 600 ] || fail "audit file mode $(stat -c %a "$tmp/audit.log")"

# Remote shutdown: answered first, then systemctl disable/stop, then exit status 0.
out=$(ip netns exec "$srv" curl -s -X POST -H 'Authorization: Bearer test-admin-token' \
  "http://127.0.0.1:$port/api/v1/shutdown")
[ "$out" = '{"status":"shutting_down"}' ] || fail "shutdown answer: $out"
status=0
wait_for 10 bash -c "! kill -0 $main_pid 2>/dev/null" || fail "server still running after shutdown"
wait "$main_pid" || status=$?
[ "$status" = 0 ] || fail "exit status $status"
grep -qx '\[vpn\] shutdown requested via API' "$tmp/main.err" || fail "shutdown line"
[ "$(cat "$tmp/systemctl.log")" = "$(printf 'disable korvel-vpn\nstop korvel-vpn')" ] ||
  fail "systemctl calls: $(cat "$tmp/systemctl.log")"
grep -qP '^\d+\tall_peers_removed\t127\.0\.0\.1\tcount=0$' "$tmp/audit.log" || fail "all_peers_removed"

# 4. The HTTP client's resolver error, in a namespace without any DNS server.
out=$(ip netns exec "$cli" "$http_get" "http://no-such-host.invalid/" || true)
case "$out" in "error: resolve: "*) ;; *) fail "resolver error: $out" ;; esac
out=$(ip netns exec "$cli" "$http_get" "http://10.231.7.1:1/" || true)
[ "$out" = "error: connect: Connection refused" ] || fail "connect error: $out"

echo "control_api: ok"
