#!/usr/bin/env bash
# The node behind a tunnel, with no inbound port (listen_port 0): a stand-in tunnel service carries
# its control API and its WireGuard traffic over one outbound TLS connection. curl through the
# service's HTTP port gets the node's own answers (sealed DATA with a token, plain without); two
# wireguard-go devices join through the API over the tunnel, use the service's UDP port as the
# node's endpoint, handshake and ping the node and each other; the service is killed and started
# again: "[tunnel] disconnected", reconnection, traffic resumes; AUTH_FAIL retries after 2 s and
# 4 s; an untrusted certificate is an error line and a retry. In account mode the stored
# credentials' tunnel is the one that connects.
#
#   [ns tn-node-PID]                          [ns tn-svc-PID]                              [ns tn-a/b-PID]
#    vpn-server, tun 10.66.0.1/24              fake_tunnel_server.py                        wireguard-go wga/wgb
#    control 127.0.0.1:7900                    TLS 10.231.55.1:8443 (tunnel.korvel.test)    192.168.77.2 / .3
#    tnn 10.231.55.2 <------- veth -------> tns 10.231.55.1      br 192.168.77.1 <--- veth ---'
#    /etc/netns/tn-node-PID/hosts:                               HTTP :8080, UDP :51820
#      tunnel.korvel.test -> 10.231.55.1
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/join_api.bash"
e2e_init tunnel
src=$(readlink -f "${VPN_SOURCE_DIR:-.}")
fixture="$src/tests/tools/fake_tunnel_server.py"
n="tn-node-$$"
s="tn-svc-$$"
a="tn-a-$$"
b="tn-b-$$"
host="tunnel.korvel.test"
admin=$secret_admin_token

new_ns "$n"
new_ns "$s"
new_ns "$a"
new_ns "$b"
veth "$n" "tnn$$" 10.231.55.2/24 "$s" "tns$$" 10.231.55.1/24
ip -n "$s" link add name brt type bridge
ip -n "$s" addr add 192.168.77.1/24 dev brt
ip -n "$s" link set brt up
for side in a b; do
  ns=$([ $side = a ] && echo "$a" || echo "$b")
  addr=$([ $side = a ] && echo 192.168.77.2/24 || echo 192.168.77.3/24)
  ip link add "v$side" netns "$ns" type veth peer name "vt$side" netns "$s"
  ip -n "$ns" addr add "$addr" dev "v$side"
  ip -n "$ns" link set "v$side" up
  ip -n "$s" link set "vt$side" master brt
  ip -n "$s" link set "vt$side" up
done
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1  # device to device goes through the TUN device
netns_hosts "$n" "10.231.55.1 $host"

mkdir -p "$dir/certs" "$dir/rogue"
[ "$(bash "$src/tests/tools/make_test_certs.sh" "$dir/certs" "svc=DNS:$host")" = ok ]
[ "$(bash "$src/tests/tools/make_test_certs.sh" "$dir/rogue" "svc=DNS:$host")" = ok ]

# Many configured peers make the peer list span several reads and DATA frames.
node_keys
peers=$(/usr/bin/python3 - <<'PY'
import base64
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization
raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
for i in range(600):
    pub = X25519PrivateKey.generate().public_key().public_bytes(*raw)
    print(f"  - public_key: {base64.b64encode(pub).decode()}\n    allowed_ips: [10.66.{2 + i // 250}.{1 + i % 250}/32]")
PY
)
cat >"$dir/node.yaml" <<YAML
address: 10.66.0.1/16
listen_port: 0
private_key: $node_priv
public_endpoint: 192.168.77.1:51820
dns_upstream: 127.0.0.1
mesh: true
control:
  max_peers: 1000
  listen: 127.0.0.1:7900
  auth_token: $admin
  rate_limit_per_min: 0
peers:
$peers
YAML

events="$dir/events"
: >"$events"
svc_pid=
serve() {  # <certs dir> <token> [fixture args...]: replaces the running service
  local certs=$1 token=$2
  shift 2
  stop_service
  local before
  before=$(grep -c ' listening$' "$events" || true)
  ip netns exec "$s" /usr/bin/python3 "$fixture" --listen 10.231.55.1:8443 --cert "$certs/svc.pem" \
    --key "$certs/svc.key" --name edge-e2e --token "$token" --http 0.0.0.0:8080 \
    --udp 0.0.0.0:51820 --events "$events" "$@" 2>>"$dir/svc.log" &
  svc_pid=$!
  pids+=("$svc_pid")
  wait_for 10 "the tunnel service" more_than "$before" ' listening$' "$events"
}
more_than() { test "$(grep -c "$2" "$3")" -gt "$1"; }  # count regex file
stop_service() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  svc_pid=
}
start_node() {  # <token>
  node_log="$dir/node.$RANDOM.log"
  ip netns exec "$n" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 RELAY_SERVER="$host:8443" \
    RELAY_NAME=edge-e2e RELAY_TOKEN="$1" VPN_EXTRA_CA_FILE="$dir/certs/ca.pem" \
    VPN_AUDIT_LOG="$dir/audit.log" "$bin" "$dir/node.yaml" >"$node_log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
}
connected() { more_than $(($1 - 1)) '^\[tunnel\] connected (TLS)' "$node_log"; }
direct() { ip netns exec "$n" curl -sS -m 10 -H "Authorization: Bearer $admin" "http://127.0.0.1:7900$1"; }
tunnelled() { ip netns exec "$a" curl -sS -m 10 -H "Authorization: Bearer $admin" "http://192.168.77.1:8080$1"; }

# --- 1. Sealed: control API through the tunnel.
token=$secret_tunnel_token
serve "$dir/certs" "$token"
start_node "$token"
wait_for 20 "the tunnel" connected 1
grep -qx "\[korvel\] self-hosted relay registration → $host:8443" "$node_log" ||
  fail "no registration line"
grep -qx "\[tunnel\] connecting to $host:8443 as 'edge-e2e'..." "$node_log" || fail "no connecting line"
for path in /api/v1/stun /api/v1/peers; do
  want=$(direct "$path")
  got=$(tunnelled "$path")
  [ -n "$want" ] && [ "$got" = "$want" ] || fail "sealed $path differs (${#got} vs ${#want} bytes)"
done
[ "$(tunnelled /api/v1/peers | wc -c)" -gt 65536 ] || fail "the peer list is not large"
echo "ok   sealed: small answer and $(tunnelled /api/v1/peers | wc -c)-byte peer list through the tunnel"
# A remote client's X-Forwarded-For is not believed: audited under the tunnel's own address.
code=$(ip netns exec "$a" curl -sS -m 10 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer nope" \
  -H "X-Forwarded-For: 203.0.113.9" http://192.168.77.1:8080/api/v1/peers)
[ "$code" = 401 ] || fail "wrong token through the tunnel: $code"
wait_for 5 "the audit line" grep -q 'event=auth_failed ip=127.0.0.1 path=/api/v1/peers' "$node_log"
! grep -q '203.0.113.9' "$node_log" || fail "X-Forwarded-For believed on a tunnel stream"
! grep -q 'unopenable data' "$events" || fail "the service could not open a DATA payload"
wait_for 10 "a PONG" grep -q ' pong$' "$events"
# AUTH_OK came with OPEN "relay" in one write: the stream exists (the UDP traffic below uses it).

# --- 2. Devices join through the API over the tunnel and reach the node and each other.
api="http://192.168.77.1:8080"
join "$a" wga dev-a "$admin"
addr_a=$join_addr
join "$b" wgb dev-b "$admin"
addr_b=$join_addr
wait_for 20 "a's ping of the node" ping_ok "$a" 10.66.0.1
[ "$(ip netns exec "$a" wg show wga latest-handshakes | awk '{print $2}')" != 0 ] || fail "no handshake"
wait_for 20 "b's ping of the node" ping_ok "$b" 10.66.0.1
wait_for 20 "a's ping of b" ping_ok "$a" "$addr_b"
echo "ok   devices joined over the tunnel: handshakes, node and device pings"

# --- 3. The service goes away and comes back: disconnected, reconnected, traffic resumes.
stop_service
wait_for 10 "the disconnected line" grep -qx '\[tunnel\] disconnected' "$node_log"
serve "$dir/certs" "$token"
wait_for 20 "the reconnection" connected 2
wait_for 30 "a's ping of the node after the restart" ping_ok "$a" 10.66.0.1
# The new service gives b a new relay stream when b next sends (its keepalive would, in 25 s).
wait_for 30 "b's ping of the node after the restart" ping_ok "$b" 10.66.0.1
wait_for 30 "a's ping of b after the restart" ping_ok "$a" "$addr_b"
echo "ok   service restarted: disconnected, reconnected, traffic resumes"

# --- 4. AUTH_FAIL: the error line, retries after 2 s and 4 s (measured loosely). A fresh node,
# so that no earlier error has grown the delay.
kill -TERM "$node_pid"
wait "$node_pid" || fail "node status $?"
serve "$dir/certs" "$token" --refuse "bad token"
start_node "$token"
wait_for 20 "three refused attempts" more_than 2 ' auth edge-e2e refused$' "$events"
grep -qx '\[tunnel\] error: auth rejected: bad token' "$node_log" || fail "no auth rejected line"
gaps=$(awk '/ auth edge-e2e refused$/ {if (p) printf "%.1f ", $1 - p; p = $1}' "$events")
read -r g1 g2 _ <<<"$gaps"
awk -v a="$g1" -v b="$g2" 'BEGIN {exit !(a >= 1.5 && a <= 3.5 && b >= 3.5 && b <= 5.5)}' ||
  fail "retry gaps $gaps, want about 2 and 4"
echo "ok   AUTH_FAIL: 'auth rejected: bad token', retries after $g1 s and $g2 s"
stop_service
kill -TERM "$node_pid"
wait "$node_pid" || fail "node status $?"

# --- 5. Plain (empty token), after an untrusted certificate.
: >"$events"
serve "$dir/rogue" ""
start_node ""
want_line='[tunnel] error: auth write: certificate verify failed: unable to get local issuer certificate'
wait_for 20 "the certificate error" grep -qxF "$want_line" "$node_log"
wait_for 10 "the retry" more_than 1 '^\[tunnel\] connecting to' "$node_log"
echo "ok   untrusted certificate: error line and retry"
serve "$dir/certs" ""
wait_for 20 "the plain tunnel" connected 1
for path in /api/v1/stun /api/v1/peers; do
  want=$(direct "$path")
  got=$(tunnelled "$path")
  [ -n "$want" ] && [ "$got" = "$want" ] || fail "plain $path differs (${#got} vs ${#want} bytes)"
done
echo "ok   plain: small answer and peer list through the tunnel"
kill -TERM "$node_pid"
wait "$node_pid" || fail "node status $?"

# --- 6. Account mode: the stored credentials name the tunnel, and it connects.
: >"$events"
serve "$dir/certs" "$token"
printf '%s\n' customer_id=cus_1 email=ops@example.test token=acct-tok server_id=srv-9 \
  tunnel_name=edge-e2e "tunnel_token=$token" "tunnel_server=$host:8443" "vpn_token=$admin" \
  max_peers=1000 >"$dir/auth"
chmod 600 "$dir/auth"
mkdir -p "$dir/home"
node_log="$dir/node.account.log"
ip netns exec "$n" env -i PATH="$PATH" HOME="$dir/home" KORVEL_AUTH_FILE="$dir/auth" \
  TUNNEL_HOST_ALLOWLIST="$host" VPN_EXTRA_CA_FILE="$dir/certs/ca.pem" VPN_AUDIT_LOG="$dir/audit.log" \
  "$bin" "$dir/node.yaml" >"$node_log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_for 20 "the account-mode tunnel" connected 1
grep -qx "\[korvel\] tunnel started → $host:8443" "$node_log" || fail "no tunnel started line"
[ "$(tunnelled /api/v1/stun)" = "$(direct /api/v1/stun)" ] || fail "account mode: answer differs"
echo "ok   account mode: the stored tunnel connects and serves the control API"
kill -TERM "$node_pid"
wait "$node_pid" || fail "node status $?"
