#!/usr/bin/env bash
# Relay: two wireguard-go peers that cannot reach each other handshake and ping through the node's
# relay, each behind a UDP-to-relay bridge (tests/tools/relay_bridge.py) that registers its key
# with the proof; one bridge is killed and restarted and traffic resumes. A bridge with the wrong
# secret is turned away.
#
#   ns a                                   ns node (vpn-server, relay on :7000)          ns b
#   wga 10.77.0.1 <-udp-> bridge a --tcp--> 192.168.153.1   192.168.154.1 <--tcp-- bridge b <-udp-> wgb 10.77.0.2
#             192.168.153.2 ──── veth ────┘                 └──── veth ──── 192.168.154.2
#   The node does not forward between its links: a and b reach each other only through the relay.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init relay
bridge="${VPN_SOURCE_DIR:-$(dirname "$0")/../..}/tests/tools/relay_bridge.py"
secret=$secret_relay

n="vpnr-n-$$"
a="vpnr-a-$$"
b="vpnr-b-$$"
new_ns "$n"
new_ns "$a"
new_ns "$b"
veth "$a" vra 192.168.153.2/24 "$n" vrna 192.168.153.1/24
veth "$b" vrb 192.168.154.2/24 "$n" vrnb 192.168.154.1/24

node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 0
private_key: $node_priv
dns_upstream: 192.168.153.2
relay:
  listen: 0.0.0.0:7000
YAML
node_start "$n" "$dir/node.yaml" RELAY_AUTH_SECRET="$secret"
wait_for 10 "the relay" grep -q '^\[vpn-relay\] listening on 0.0.0.0:7000$' "$node_log"
if grep -q 'RELAY_AUTH_SECRET unset' "$node_log"; then
  echo "FAIL: the secret was not taken"; exit 1
fi
echo "ok   relay listening with a secret"

new_key "$dir/wga.key"
new_key "$dir/wgb.key"
pub_a=$(wg pubkey <"$dir/wga.key")
pub_b=$(wg pubkey <"$dir/wgb.key")

start_bridge() {  # ns relay-address own-key peer-key secret: sets bridge_pid
  ip netns exec "$1" env RELAY_BRIDGE_SECRET="$5" python3 "$bridge" --relay "$2:7000" \
    --key "$3" --peer "$4" --listen 127.0.0.1:51900 --wg 127.0.0.1:51820 --keepalive 5 \
    >>"$dir/bridge-$1.log" 2>&1 &
  bridge_pid=$!
  pids+=("$bridge_pid")
}

# The wrong secret: the relay says why and closes the connection, the bridge ends.
start_bridge "$a" 192.168.153.1 "$pub_a" "$pub_b" "wrong-relay-secret-0"
wait_for 10 "the wrong proof's rejection" \
  grep -q '^\[vpn-relay\] registration rejected: bad or missing proof$' "$node_log"
wait "$bridge_pid" && { echo "FAIL: the bridge with the wrong secret was served"; exit 1; }
echo "ok   a registration with the wrong secret is rejected"

start_bridge "$a" 192.168.153.1 "$pub_a" "$pub_b" "$secret"
start_bridge "$b" 192.168.154.1 "$pub_b" "$pub_a" "$secret"
bridge_b=$bridge_pid
wg_client "$a" wga 10.77.0.1/24 "$pub_b" 127.0.0.1:51900 10.77.0.2/32 51820
wg_client "$b" wgb 10.77.0.2/24 "$pub_a" 127.0.0.1:51900 10.77.0.1/32 51820
ip netns exec "$a" ping -n -c 1 -W 1 192.168.154.2 >/dev/null 2>&1 &&
  { echo "FAIL: a reaches b without the relay"; exit 1; }

wait_for 20 "a ping from a to b through the relay" ping_ok "$a" 10.77.0.2
wait_for 10 "a ping from b to a" ping_ok "$b" 10.77.0.1
hs=$(ip netns exec "$a" wg show wga latest-handshakes | awk '{print $2}')
[ "${hs:-0}" != 0 ] || { echo "FAIL: no handshake"; exit 1; }
echo "ok   wireguard-go peers handshake and ping each other through the relay"

# Bridge b goes away: its registration goes with its connection, and a new bridge takes the key.
kill "$bridge_b"
wait "$bridge_b" 2>/dev/null || true
if ping_ok "$a" 10.77.0.2 >/dev/null 2>&1; then
  echo "FAIL: traffic passed with bridge b down"; exit 1
fi
start_bridge "$b" 192.168.154.1 "$pub_b" "$pub_a" "$secret"
wait_for 20 "traffic after bridge b restarted" ping_ok "$a" 10.77.0.2
ip netns exec "$b" ping -n -c 3 -i 0.2 -W 1 10.77.0.1 >/dev/null
echo "ok   after bridge b is killed and restarted traffic resumes"
if grep -q 'key held by a live connection' "$node_log"; then
  echo "FAIL: the restarted bridge found its key held"; exit 1
fi
node_stop
echo "ok   relay end to end"
