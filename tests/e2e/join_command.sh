#!/usr/bin/env bash
# The device-side join command (packaging/vpn-join) against a node started the way the service
# starts it (packaging/vpn-server-start): stock wg-quick with wireguard-go as its userspace
# implementation joins, pings the node over IPv4 and IPv6 and, in mesh mode, another device.
# Refusals write no configuration file: an unusable announced endpoint (the node then keeps no
# peer), a refused token, an unreachable API, --exit on a node that is no exit, a full node.
# The start script makes the key and token once and takes the endpoint from the default route.
#
#   ns A (wg-quick)            ns node (vpn-server, tun 10.8.0.1/24 fd00:8::1/64)           ns B, ns C
#   va 192.168.78.2 ── veth ── vna ─┐                                    ┌─ vnb ── veth ── vb .3
#                                   └── pkjbr 192.168.78.1/24: udp 51820, control tcp 7810 ──┘  (vc .4)
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
src=$(readlink -f "${VPN_SOURCE_DIR:-$(dirname "$0")/../..}")
join_cmd=$src/packaging/vpn-join
start_cmd=$src/packaging/vpn-server-start
e2e_init join-cmd

n="pkj-n-$$"
a="pkj-a-$$"
b="pkj-b-$$"
c="pkj-c-$$"
if_a="pkja$$"
if_b="pkjb$$"
confs=()
down_tunnels() {
  local conf
  for conf in "${confs[@]}"; do
    ip netns exec "$1" wg-quick down "$conf" >/dev/null 2>&1 || true
  done
}
cleanup() {
  # wg-quick's wireguard-go runs detached: taking its interface down ends it.
  [ ${#confs[@]} -eq 0 ] || { down_tunnels "$a"; down_tunnels "$b"; }
  e2e_cleanup
}
trap cleanup EXIT

new_ns "$n"
ip -n "$n" link add name pkjbr type bridge
ip -n "$n" addr add 192.168.78.1/24 dev pkjbr
ip -n "$n" link set pkjbr up
i=2
for side in a b c; do
  ns=${!side}
  new_ns "$ns"
  ip link add "v$side" netns "$ns" type veth peer name "vn$side" netns "$n"
  ip -n "$ns" addr add "192.168.78.$i/24" dev "v$side"
  ip -n "$ns" link set "v$side" up
  ip -n "$n" link set "vn$side" master pkjbr
  ip -n "$n" link set "vn$side" up
  i=$((i + 1))
done
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

# wg-quick hands the DNS line to resolvconf; this stand-in records it and touches nothing.
mkdir -p "$dir/bin"
cat >"$dir/bin/resolvconf" <<STUB
#!/bin/sh
[ "\$1" = -a ] && cat >>"$dir/resolvconf.log"
exit 0
STUB
chmod +x "$dir/bin/resolvconf"

cat >"$dir/node.yaml" <<'YAML'
address: 10.8.0.1/24
address_v6: fd00:8::1/64
listen_port: 51820
private_key: ${VPN_PRIVATE_KEY}
public_endpoint: ${VPN_PUBLIC_ENDPOINT}
dns_upstream: 192.168.78.2
mesh: true
control:
  listen: 192.168.78.1:7810
  auth_token: ${VPN_ADMIN_TOKEN}
  max_peers: 2
  rate_limit_per_min: 0
YAML
api="http://192.168.78.1:7810"
state="$dir/state"

fail() {
  echo "FAIL: $*" >&2
  [ -f "${node_log:-}" ] && sed 's/^/  node: /' "$node_log" >&2
  exit 1
}

start_node() {  # the start script in the node's namespace, as the unit runs it
  node_log="$dir/node.$RANDOM.log"
  ip netns exec "$n" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 VPN_STATE_DIR="$state" \
    VPN_CONFIG_FILE="$dir/node.yaml" VPN_SERVER_BIN="$bin" VPN_AUDIT_LOG="$dir/audit.log" \
    "$start_cmd" >"$node_log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  wait_for 10 "the control server" grep -q '^\[vpn-control\] listening on 192.168.78.1:7810' "$node_log"
  wait_for 10 "the data plane" grep -q '^\[vpn\] data plane' "$node_log"
}

# vjoin <ns> <conf> [args...]: runs vpn-join in a device namespace; status in $rc, stderr in $err.
vjoin() {
  local ns=$1 conf=$2
  shift 2
  rc=0
  ip netns exec "$ns" env PATH="$dir/bin:$PATH" WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    "$join_cmd" -o "$conf" "$@" >"$dir/join.out" 2>"$dir/join.err" || rc=$?
  err=$(cat "$dir/join.err")
}
# refused <what> <conf> <message>: vpn-join failed with the message and left no file behind.
refused() {
  [ "$rc" = 1 ] || fail "$1: status $rc, stderr: $err"
  grep -qF -- "$3" <<<"$err" || fail "$1: stderr $err, want $3"
  [ ! -e "$2" ] || fail "$1: wrote $2"
  ! ls -A "$(dirname "$2")" | grep -q '^\.vpn-join' || fail "$1: left a temporary file"
  echo "ok   $1: \"$(head -1 <<<"$err")\""
}
admin_get() {  # path: an administrator's GET from inside the node's namespace
  ip netns exec "$n" curl -sS -m 5 -H "Authorization: Bearer $(cat "$state/admin.token")" "$api$1"
}
peer_count() { admin_get /api/v1/peers | jq length; }
mint() {  # device id -> HS256 device token signed with the administrator token (PyJWT)
  local token
  token=$(/usr/bin/python3 -c 'import jwt,sys,time; print(jwt.encode({"iss":"korvel.net","exp":int(time.time())+3600,"tid":sys.argv[1]}, sys.argv[2], algorithm="HS256"))' "$1" "$(cat "$state/admin.token")")
  known_secret "device_token_$1" "$token"
  printf '%s\n' "$token"
}
mkdir -p "$dir/a" "$dir/b" "$dir/c"
conf_a="$dir/a/$if_a.conf"
conf_b="$dir/b/$if_b.conf"
conf_c="$dir/c/pkjc$$.conf"

# ---- a node without a default route: it announces 0.0.0.0:51820 ------------------------------
start_node
grep -q '^vpn-server-start: created .*/private.key$' "$node_log" || fail "no key created"
grep -q '^vpn-server-start: no public endpoint: no default route' "$node_log" || fail "endpoint line"
[ "$(stat -c %a "$state/private.key") $(stat -c %a "$state/admin.token")" = "600 600" ] ||
  fail "key and token modes"
known_secret node_private_key "$(cat "$state/private.key")"
known_secret node_admin_token "$(cat "$state/admin.token")"
key_sum=$(sha256sum <"$state/private.key")
token_sum=$(sha256sum <"$state/admin.token")
echo "ok   the start script made the key and token (0600)"

vjoin "$a" "$conf_a" -t "$state/admin.token" "$api"
refused "unusable endpoint" "$conf_a" \
  'the node announces the endpoint "0.0.0.0:51820", which no device can reach; set public_endpoint'
grep -qF -- '--endpoint HOST:PORT' <<<"$err" || fail "no way around the endpoint named: $err"
[ "$(peer_count)" = 0 ] || fail "the refused join left a peer on the node"
echo "ok   ... and the node keeps no peer for it"

echo wrong-token >"$dir/wrong.token"
vjoin "$a" "$conf_a" -t "$dir/wrong.token" --endpoint 192.168.78.1:51820 "$api"
refused "refused token" "$conf_a" \
  "the control API refused the token (401 unauthorized): use the node's administrator token or a valid device token"

vjoin "$a" "$conf_a" -t "$state/admin.token" "http://192.168.78.1:7899"
refused "unreachable API" "$conf_a" \
  "vpn-join: cannot reach the control API at http://192.168.78.1:7899: Failed to connect to 192.168.78.1 port 7899"

vjoin "$a" "$conf_a" -t "$state/admin.token" --endpoint 192.168.78.1:51820 --exit "$api"
refused "--exit on a node that is no exit" "$conf_a" \
  "the node is not an internet exit (exit_node is off); join without --exit"
[ "$(peer_count)" = 0 ] || fail "the refused --exit join left a peer on the node"

node_stop

# ---- with a default route: the start script announces its address ----------------------------
ip -n "$n" route add default via 192.168.78.254 dev pkjbr
start_node
grep -qx 'vpn-server-start: public endpoint 192.168.78.1:51820 (the default route.s address; set VPN_PUBLIC_ENDPOINT to change it)' \
  "$node_log" || fail "endpoint from the default route"
! grep -q 'created' "$node_log" || fail "the key or token was made again"
[ "$(sha256sum <"$state/private.key")" = "$key_sum" ] || fail "the private key changed"
[ "$(sha256sum <"$state/admin.token")" = "$token_sum" ] || fail "the token changed"
echo "ok   a restart keeps the key and token; the endpoint comes from the default route"

# Device A: a device token in the environment, wg-quick up by vpn-join itself.
confs+=("$conf_a")
VPN_JOIN_TOKEN=$(mint dev-a) vjoin "$a" "$conf_a" --up -n alpha "$api"
[ "$rc" = 0 ] || fail "join of A: $err"
node_pub=$(wg pubkey <"$state/private.key")
want_a="[Interface]
PrivateKey = $(sed -n 's/^PrivateKey = //p' "$conf_a")
Address = 10.8.0.2/32, fd00:8::a08:2/64
DNS = 10.8.0.1

[Peer]
PublicKey = $node_pub
Endpoint = 192.168.78.1:51820
AllowedIPs = 10.8.0.0/24, fd00:8::/64
PersistentKeepalive = 25"
[ "$(sed 1d "$conf_a")" = "$want_a" ] || fail "configuration of A:
$(cat "$conf_a")"
[ "$(stat -c %a "$conf_a")" = 600 ] || fail "mode of A's configuration"
priv_a=$(sed -n 's/^PrivateKey = //p' "$conf_a")
known_secret device_a_private_key "$priv_a"
pub_a=$(wg pubkey <<<"$priv_a")
[ "$(ip netns exec "$a" wg show "$if_a" peers)" = "$node_pub" ] || fail "wg show on A"
[ "$(cat "$dir/resolvconf.log")" = "nameserver 10.8.0.1" ] || fail "DNS: $(cat "$dir/resolvconf.log")"
wait_for 20 "A -> node" ping_ok "$a" 10.8.0.1
wait_for 10 "A -> node (IPv6)" ip netns exec "$a" ping -6 -n -c 1 -W 1 fd00:8::1
echo "ok   A joined with a device token, wg-quick brought it up; it pings the node over IPv4 and IPv6"

# Device B: the administrator token from a file; the file alone, brought up with wg-quick.
vjoin "$b" "$conf_b" -t "$state/admin.token" -n beta --dns none "$api"
[ "$rc" = 0 ] || fail "join of B: $err"
grep -qx "bring the tunnel up with: wg-quick up $conf_b" "$dir/join.out" || fail "B's hint"
grep -qx 'Address = 10.8.0.3/32, fd00:8::a08:3/64' "$conf_b" || fail "B's address: $(cat "$conf_b")"
! grep -q '^DNS' "$conf_b" || fail "--dns none wrote a DNS line"
confs+=("$conf_b")
known_secret device_b_private_key "$(sed -n 's/^PrivateKey = //p' "$conf_b")"
ip netns exec "$b" env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick up "$conf_b" \
  >"$dir/wg-quick.b.log" 2>&1 || fail "wg-quick up B: $(cat "$dir/wg-quick.b.log")"
wait_for 20 "B -> node" ping_ok "$b" 10.8.0.1
wait_for 20 "A -> B through the node" ping_ok "$a" 10.8.0.3
ping_ok "$b" 10.8.0.2 >/dev/null || fail "B -> A"
echo "ok   B joined with the administrator token; A and B reach each other through the node"

# The node's view: A owned by its device, B without owner, both with their learned endpoints.
topology=$(admin_get /api/v1/topology)
jq -e --arg a "$pub_a" '[.[] | {name, version, key: .public_key, ep: (.endpoint // "" | split(":")[0])}]
  | sort_by(.name) | .[0].key == $a and .[0].version == "vpn-join 1.5.6"
  and .[0].ep == "192.168.78.2" and .[1].name == "beta" and .[1].ep == "192.168.78.3"' \
  <<<"$topology" >/dev/null || fail "topology: $topology"

# Device C: the node holds its limit of two peers.
vjoin "$c" "$conf_c" -t "$state/admin.token" "$api"
refused "full node" "$conf_c" "vpn-join: the node is full (max peers reached)"

# An answer whose texts would add lines to the wg-quick file (wg-quick runs PostUp as root) is
# refused, and the peer it announced is deleted again: a stand-in API in C's namespace.
cat >"$dir/fake_api.py" <<'PY'
import http.server, sys
class Api(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with open(sys.argv[2], "rb") as answer:
            self.reply(answer.read())
    def do_DELETE(self):
        with open(sys.argv[3], "a") as log:
            log.write(self.path + "\n")
        self.reply(b'{"status":"removed"}')
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 7830), Api).serve_forever()
PY
jq -cn --arg pwn "$dir/pwned" '{address: ("10.8.0.9/32\nPostUp = touch " + $pwn),
  server_public_key: ("A" * 43 + "="), vpn_network: "10.8.0.0/24",
  server_endpoint: "192.168.78.1:51820", exit_node: false}' >"$dir/fake_answer.json"
ip netns exec "$c" python3 "$dir/fake_api.py" 7830 "$dir/fake_answer.json" "$dir/deletes.log" &
pids+=($!)
wait_for 20 "the stand-in API" ip netns exec "$c" curl -s -o /dev/null -X DELETE http://127.0.0.1:7830/probe
vjoin "$c" "$conf_c" -t "$state/admin.token" http://127.0.0.1:7830
refused "answer with an added line" "$conf_c" "vpn-join: unexpected answer from http://127.0.0.1:7830: "
[ ! -e "$dir/pwned" ] || fail "the PostUp line ran"
grep -q '^/api/v1/peers/[A-Za-z0-9%]*$' <(sed 1d "$dir/deletes.log") ||
  fail "no DELETE of the announced peer: $(cat "$dir/deletes.log")"
echo "ok   ... and the peer is deleted again"

# An exit node without IPv6: --exit routes everything; DNS is the first host of 10.9.0.0/24.
jq -cn '{address: "10.9.0.7/32", server_public_key: ("B" * 43 + "="), vpn_network: "10.9.0.0/24",
  server_endpoint: "[fd00:78::1]:51000", exit_node: true}' >"$dir/fake_answer.json"
vjoin "$c" "$conf_c" -t "$state/admin.token" --exit http://127.0.0.1:7830
[ "$rc" = 0 ] || fail "--exit join: $err"
want_c="Address = 10.9.0.7/32
DNS = 10.9.0.1
PublicKey = $(printf 'B%.0s' {1..43})=
Endpoint = [fd00:78::1]:51000
AllowedIPs = 0.0.0.0/0, ::/0"
[ "$(grep -E '^(Address|DNS|PublicKey|Endpoint|AllowedIPs) ' "$conf_c")" = "$want_c" ] ||
  fail "--exit configuration: $(cat "$conf_c")"
rm "$conf_c"
echo "ok   --exit with an exit node routes 0.0.0.0/0 and ::/0; an IPv6 endpoint is kept in brackets"

# A second join over an existing file is refused before anything reaches the node.
vjoin "$a" "$conf_a" -t "$state/admin.token" "$api"
[ "$rc $err" = "1 vpn-join: $conf_a exists; pass --force to replace it" ] || fail "existing file: $err"
grep -q "^PrivateKey = $priv_a\$" "$conf_a" || fail "the existing configuration was touched"
[ "$(peer_count)" = 2 ] || fail "the refused join reached the node"
echo "ok   an existing configuration is kept unless --force"
node_stop
