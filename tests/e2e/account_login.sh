#!/usr/bin/env bash
# Account mode through the built program: a first start without credentials logs in at a stand-in
# account service over TLS (pending twice, one failed poll, then confirmed), stores the file byte
# for byte with mode 0600 and serves the auto-configured control API with the account's token and
# peer limit; a second start reads the file and polls nothing. Then every fatal text of the login
# with its exact line and status 1, and the account-mode start-up cases.
#
#   [ns ac-svc-PID]                                   [ns ac-node-PID]
#    acs-PID 10.231.44.1/24  <------- veth ------->  acn-PID 10.231.44.2/24
#    fake_http_server.py, TLS on 10.231.44.1:443      vpn-server (account mode), curl
#    certificate for account.korvel.test (test CA)    /etc/netns/ac-node-PID/: hosts (the name
#                                                     above), resolv.conf (127.0.0.1), hostname
set -euo pipefail

source "$(dirname "$0")/lib/netns.bash"
e2e_init ac-login
src=$(readlink -f "${VPN_SOURCE_DIR:-.}")
fake="$src/tests/tools/fake_http_server.py"
svc="ac-svc-$$"
node="ac-node-$$"
etc="/etc/netns/$node"
host="account.korvel.test"
made_netns_dir=0
[ -d /etc/netns ] || made_netns_dir=1
cleanup() {
  e2e_cleanup
  rm -rf "$etc"
  [ "$made_netns_dir" = 0 ] || rmdir /etc/netns 2>/dev/null || true
}
trap cleanup EXIT

fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
ok() { echo "ok   $*"; }

new_ns "$svc"
new_ns "$node"
veth "$svc" "acs$$" 10.231.44.1/24 "$node" "acn$$" 10.231.44.2/24
mkdir -p "$etc"
printf '127.0.0.1 localhost\n10.231.44.1 %s\n' "$host" >"$etc/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$etc/resolv.conf"
printf 'ac-node-test\n' >"$etc/hostname"

mkdir -p "$dir/certs" "$dir/rogue" "$dir/home"
[ "$(bash "$src/tests/tools/make_test_certs.sh" "$dir/certs" "svc=DNS:$host")" = ok ]
[ "$(bash "$src/tests/tools/make_test_certs.sh" "$dir/rogue" "svc=DNS:$host")" = ok ]

new_key "$dir/node.key"
key=$(cat "$dir/node.key")
printf 'address: 10.77.0.1/24\nlisten_port: 0\nprivate_key: %s\ndns_upstream: 127.0.0.1\n' "$key" \
  >"$dir/node.yaml"
cp "$dir/node.yaml" "$dir/own-control.yaml"
printf 'control:\n  listen: 127.0.0.1:7001\n  auth_token: file-admin\n' >>"$dir/own-control.yaml"

# The service: serve <certs dir> <routes JSON>. Replaces the one running before.
svc_pid=
serve() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$dir/req" "$dir/svc.port"
  mkdir -p "$dir/req"
  printf '%s' "$2" >"$dir/routes.json"
  ip netns exec "$svc" /usr/bin/python3 "$fake" --listen 10.231.44.1:443 --mode routes \
    --routes "$dir/routes.json" --record-dir "$dir/req" --port-file "$dir/svc.port" \
    --cert "$1/svc.pem" --key "$1/svc.key" 2>>"$dir/svc.log" &
  svc_pid=$!
  pids+=("$svc_pid")
  wait_for 10 "the account service" test -f "$dir/svc.port"
}
answer() { /usr/bin/python3 -c 'import json,sys; print(json.dumps("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + sys.argv[1]))' "$1"; }

login_url="https://$host/device?code=ABCD"
registered=$(answer "{\"token\":\"dev-code-7\",\"login_url\":\"$login_url\"}")
pending=$(answer '{"status":"pending"}')
record='"customer_id":"cus_1","email":"ops@example.test","token":"acct-tok","server_id":"srv-9","tunnel_name":"edge-1","tunnel_token":"tun-secret","tunnel_server":"tunnel.korvel.net:443","vpn_token":"vpn-admin","max_peers":1'
confirmed=$(answer "{\"status\":\"confirmed\",$record}")
stored='customer_id=cus_1
email=ops@example.test
token=acct-tok
server_id=srv-9
tunnel_name=edge-1
tunnel_token=tun-secret
tunnel_server=tunnel.korvel.net:443
vpn_token=vpn-admin
max_peers=1'

# The node in its namespace with its own HOME, credentials path and CA; extra VAR=value arguments
# go before the program's arguments: run_node <log> [VAR=value...] -- [args...]. Always run in
# the background: the program replaces the subshell, so $! is its PID.
run_node() {
  local log=$1
  shift
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  exec ip netns exec "$node" env -i PATH="$PATH" HOME="$dir/home" KORVEL_AUTH_FILE="$dir/auth" \
    KORVEL_API_HOST="$host" VPN_EXTRA_CA_FILE="$dir/certs/ca.pem" VPN_AUDIT_LOG="$dir/audit.log" \
    "${envs[@]}" "$bin" "$@" >"$dir/stdout" 2>"$log" </dev/null
}

intro="[korvel] No authentication found. Starting device login...

  Open this URL in your browser:

    $login_url

  Waiting for authentication..."
post_body='{"server_name":"ac-node-test"}'
want_post="POST /api/auth/device HTTP/1.1"$'\r'"
Host: $host"$'\r'"
Content-Type: application/json"$'\r'"
Content-Length: ${#post_body}"$'\r'"
Connection: close"$'\r'"
"$'\r'"
$post_body"
want_get="GET /api/auth/device/check HTTP/1.1"$'\r'"
Host: $host"$'\r'"
X-Device-Token: dev-code-7"$'\r'"
Connection: close"$'\r'"
"$'\r'

api() {  # token method path [body] -> prints "code body"
  ip netns exec "$node" curl -sS -m 5 -o "$dir/api.body" -w '%{http_code}' -X "$2" \
    -H "Authorization: Bearer $1" ${4:+-H 'Content-Type: application/json' --data-binary "$4"} \
    "http://127.0.0.1:9190$3"
  printf ' %s' "$(cat "$dir/api.body")"
}

# --- 1. First start: login, stored file, auto-configured control API.
serve "$dir/certs" "{\"POST /api/auth/device\":[$registered],\"GET /api/auth/device/check\":[$pending,$pending,null,$confirmed]}"
run_node "$dir/first.log" -- "$dir/node.yaml" &
node_pid=$!
pids+=("$node_pid")
wait_for 60 "the first start's control API" \
  grep -q '^\[vpn-control\] listening on 127.0.0.1:9190' "$dir/first.log" ||
  { cat "$dir/first.log"; echo "FAIL first start: no control API"; exit 1; }
want="$intro
  Auth saved to $dir/auth
  Authenticated as ops@example.test

[korvel] auto-configured control API on 127.0.0.1:9190
[vpn] starting with address=10.77.0.1/24, peers=0, exit_node=false"
[ "$(head -n 12 "$dir/first.log")" = "$want" ] && ok "first start: login lines" ||
  fail "first start lines:"$'\n'"$(cat "$dir/first.log")"
wait_for 10 "the tunnel line" \
  grep -qx '\[korvel\] tunnel started → tunnel.korvel.net:443' "$dir/first.log" &&
  ok "first start: tunnel started" || fail "no tunnel line"
[ "$(ls "$dir/req" | wc -l)" = 5 ] && ok "one registration, four polls" ||
  fail "requests: $(ls "$dir/req")"
[ "$(cat "$dir/req/001")" = "$want_post" ] && ok "registration request byte for byte" ||
  fail "registration request: $(od -c "$dir/req/001" | head)"
get_ok=1
for n in 002 003 004 005; do [ "$(cat "$dir/req/$n")" = "$want_get" ] || get_ok=0; done
[ $get_ok = 1 ] && ok "check requests byte for byte" || fail "check request: $(od -c "$dir/req/002")"
# The file ends with a line feed, which $(...) drops: compare the bytes with one added.
[ "$(od -An -c "$dir/auth")" = "$(printf '%s\n' "$stored" | od -An -c)" ] && ok "stored file" ||
  fail "stored file: $(cat "$dir/auth")"
[ "$(stat -c %a "$dir/auth")" = 600 ] && ok "stored with mode 0600" || fail "mode $(stat -c %a "$dir/auth")"
[ "$(api vpn-admin GET /api/v1/peers)" = "200 []" ] && ok "vpn_token is the administrator token" ||
  fail "admin request: $(api vpn-admin GET /api/v1/peers)"
[ "$(api acct-tok GET /api/v1/peers | cut -c1-3)" = 401 ] && ok "account token is not" ||
  fail "account token accepted"
k1=$("$bin" --genkey 2>&1 | sed -n 's/^Public:  //p')
k2=$("$bin" --genkey 2>&1 | sed -n 's/^Public:  //p')
r1=$(api vpn-admin POST /api/v1/join "{\"public_key\":\"$k1\",\"name\":\"d1\"}")
r2=$(api vpn-admin POST /api/v1/join "{\"public_key\":\"$k2\",\"name\":\"d2\"}")
[ "${r1%% *}" = 200 ] && [ "$r2" = '403 {"error":"max peers reached"}' ] &&
  ok "max_peers 1: second join refused" || fail "joins: $r1 / $r2"
kill -TERM "$node_pid"
rc=0
wait "$node_pid" || rc=$?
[ $rc = 0 ] && ok "first start stops with status 0" || fail "status $rc"

# --- 2. Second start: the file is found, nothing is polled.
serve "$dir/certs" '{}'
run_node "$dir/second.log" -- "$dir/node.yaml" &
node_pid=$!
pids+=("$node_pid")
wait_for 20 "the second start's control API" \
  grep -q '^\[vpn-control\] listening on 127.0.0.1:9190' "$dir/second.log" ||
  fail "second start: no control API"
[ "$(head -n 3 "$dir/second.log")" = "[korvel] Authenticated as ops@example.test
[korvel] auto-configured control API on 127.0.0.1:9190
[vpn] starting with address=10.77.0.1/24, peers=0, exit_node=false" ] &&
  ok "second start: authenticated from the file" || fail "second start: $(cat "$dir/second.log")"
[ "$(api vpn-admin GET /api/v1/peers | cut -c1-3)" = 200 ] && ok "second start: API up" ||
  fail "second start API"
[ -z "$(ls "$dir/req")" ] && ok "second start: no request to the service" ||
  fail "second start polled: $(ls "$dir/req")"
kill -TERM "$node_pid"
wait "$node_pid" || true

# --- 3. Fatal texts: each its exact last line and status 1, nothing stored.
run_to_end() {  # log [VAR=value...] -- args: the node run to its end (30 s at most); sets rc
  run_node "$@" &
  local pid=$! end=$((SECONDS + 30))
  pids+=("$pid")
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  rc=0
  wait "$pid" || rc=$?
}
check_fatal() {  # name want-output [VAR=value...]
  local name=$1 want=$2
  shift 2
  rm -f "$dir/auth"
  run_to_end "$dir/fatal.log" "$@" -- "$dir/node.yaml"
  if [ $rc = 1 ] && [ "$(cat "$dir/fatal.log")" = "$want" ] && [ ! -e "$dir/auth" ]; then
    ok "fatal: $name"
  else
    fail "fatal $name: status $rc"$'\n'"$(cat "$dir/fatal.log")"$'\n'"want:"$'\n'"$want"
  fi
}
head2="[korvel] No authentication found. Starting device login...
"
serve "$dir/certs" "{\"POST /api/auth/device\":[$(answer '{"login_url":"u"}')]}"
check_fatal "no token" "$head2
[korvel] no token"
serve "$dir/certs" "{\"POST /api/auth/device\":[$(answer '{"token":"d","login_url":7}')]}"
check_fatal "no login_url" "$head2
[korvel] no login_url"
serve "$dir/certs" '{"POST /api/auth/device":["HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"]}'
check_fatal "body with no header end" "$head2
[korvel] no body"
serve "$dir/rogue" "{\"POST /api/auth/device\":[$registered]}"
check_fatal "untrusted certificate" "$head2
[korvel] write: certificate verify failed: unable to get local issuer certificate"
kill "$svc_pid"
wait "$svc_pid" 2>/dev/null || true
svc_pid=
check_fatal "service not listening" "$head2
[korvel] connect: Connection refused"
gai=$(ip netns exec "$node" /usr/bin/python3 -c '
import socket
try:
    socket.getaddrinfo("nowhere.korvel.test", 443, type=socket.SOCK_STREAM)
    print("resolved")
except socket.gaierror as e:
    print(e.strerror)')
check_fatal "name that does not resolve" "$head2
[korvel] resolve: $gai" KORVEL_API_HOST=nowhere.korvel.test
check_fatal "not a server name" "$head2
[korvel] invalid hostname" KORVEL_API_HOST=127.1
serve "$dir/certs" "{\"POST /api/auth/device\":[$registered],\"GET /api/auth/device/check\":[$(answer '{"status":"confirmed","customer_id":"c","token":"t","email":"a@b\ntoken=evil","tunnel_server":"tunnel.korvel.net"}')]}"
check_fatal "line break in the confirmed record" "$intro
[korvel] credentials not stored: email holds a line break"

# --- 4. Start-up cases with a stored file (no service needed).
store() { printf '%s\n' "$1" >"$dir/auth"; chmod 600 "$dir/auth"; }
with_token() { sed "s/^vpn_token=.*/vpn_token=$1/" <<<"$stored"; }
check_exit() {  # name want-output [VAR=value...] -- args
  local name=$1 want=$2
  shift 2
  run_to_end "$dir/exit.log" "$@"
  if [ $rc = 1 ] && [ "$(cat "$dir/exit.log")" = "$want" ]; then
    ok "$name"
  else
    fail "$name: status $rc"$'\n'"$(cat "$dir/exit.log")"$'\n'"want:"$'\n'"$want"
  fi
}
# starts <name> <regex that must appear> <regex that must not> [VAR=value...] -- args: the node
# comes up, is stopped with SIGTERM once its handler is in place, and its whole output is judged.
starts() {
  local name=$1 must=$2 mustnot=$3
  shift 3
  run_node "$dir/run.log" "$@" &
  local pid=$!
  pids+=("$pid")
  local up=0
  wait_for 20 "$name" grep -qE "$must" "$dir/run.log" &&
    wait_for 20 "the data plane" grep -q '^\[vpn\] data plane' "$dir/run.log" && up=1
  sleep 0.5  # the stop handler is installed right after the tunnel step
  kill -TERM "$pid" 2>/dev/null || true
  local rc=0
  wait "$pid" || rc=$?
  if [ $up = 1 ] && [ $rc = 0 ] && { [ -z "$mustnot" ] || ! grep -qE "$mustnot" "$dir/run.log"; }; then
    ok "$name"
  else
    fail "$name: status $rc"$'\n'"$(cat "$dir/run.log")"
  fi
}
auth_line="[korvel] Authenticated as ops@example.test"
auto_line="[korvel] auto-configured control API on 127.0.0.1:9190"

store "$stored"
starts "own control section kept, tunnel still started" \
  '^\[vpn-control\] listening on 127\.0\.0\.1:7001' 'auto-configured' -- "$dir/own-control.yaml"
grep -qx '\[korvel\] tunnel started → tunnel.korvel.net:443' "$dir/run.log" &&
  ok "own control section: tunnel line" || fail "own control section: no tunnel line"

store "$(with_token '   ')"
check_exit "vpn_token of blanks fails the second validation" "$auth_line
$auto_line
Error: control.auth_token must not be empty" -- "$dir/node.yaml"

store "$stored"
for v in TRUE True 1; do
  check_exit "KORVEL_VERIFY_DEVICE_TOKENS=$v with an empty KORVEL_BILLING_API" "$auth_line
$auto_line
Error: control.verify_device_tokens requires control.billing_api" \
    KORVEL_VERIFY_DEVICE_TOKENS="$v" KORVEL_BILLING_API= -- "$dir/node.yaml"
done
for v in yes 2 ' true'; do
  starts "KORVEL_VERIFY_DEVICE_TOKENS='$v' is false" '^\[vpn\] starting with' 'Error' \
    KORVEL_VERIFY_DEVICE_TOKENS="$v" KORVEL_BILLING_API= -- "$dir/node.yaml"
done

store "$(sed 's/^tunnel_server=.*/tunnel_server=evil.test:443/' <<<"$stored")"
starts "stored tunnel server checked again" \
  "^\[korvel\] tunnel_server evil\.test:443 in $dir/auth is not an allowed tunnel host; no tunnel started\$" \
  '^\[korvel\] tunnel started' -- "$dir/node.yaml"
starts "stored tunnel server on the allow-list" '^\[korvel\] tunnel started → evil\.test:443$' \
  'not an allowed' TUNNEL_HOST_ALLOWLIST='other.test, evil.test' -- "$dir/node.yaml"

store "$(sed 's/^tunnel_server=.*/tunnel_server=/' <<<"$stored")"
starts "tunnel_name without tunnel_server: control API, no tunnel" \
  '^\[korvel\] auto-configured control API on 127\.0\.0\.1:9190$' '^\[korvel\] tunnel started' \
  -- "$dir/node.yaml"

# An empty KORVEL_AUTH_FILE searches /etc/vpn-server (hidden here by a private mount) and $HOME.
rm -f "$dir/auth"
sed 's/^email=.*/email=home@example.test/' <<<"$stored" >"$dir/home/.korvel-auth"
rc=0
ip netns exec "$node" unshare -m bash -c 'if [ -d /etc/vpn-server ]; then mount -t tmpfs none /etc/vpn-server; fi; exec "$@"' _ \
  env -i PATH="$PATH" HOME="$dir/home" KORVEL_AUTH_FILE= KORVEL_API_HOST=127.1 \
  "$bin" "$dir/absent.yaml" >/dev/null 2>"$dir/home.log" </dev/null || rc=$?
[ $rc = 1 ] && [ "$(cat "$dir/home.log")" = "[korvel] Authenticated as home@example.test
Error: read $dir/absent.yaml: No such file or directory" ] && ok "empty KORVEL_AUTH_FILE reads \$HOME" ||
  fail "HOME file: $rc $(cat "$dir/home.log")"

# No configuration path: the usage line comes after a completed login, and the file stays.
serve "$dir/certs" "{\"POST /api/auth/device\":[$registered],\"GET /api/auth/device/check\":[$confirmed]}"
rm -f "$dir/auth"
check_exit "usage line after a completed login" "$intro
  Auth saved to $dir/auth
  Authenticated as ops@example.test

Usage: vpn-server <config.yaml> | --genkey" --
[ -s "$dir/auth" ] && ok "file kept after the usage line" || fail "file not kept"

[ "$fails" = 0 ] || { echo "$fails case(s) failed"; exit 1; }
