#!/usr/bin/env bash
# DNS: a client asks the node's VPN address; the node relays to its upstream (dnsmasq inside the
# node's namespace) and the answer comes back through the tunnel. A host-name upstream ends the
# node with "invalid upstream DNS address".
#
#   ns c1 (wg 10.8.0.2)                    ns node (vpn-server, tun 10.8.0.1/24)
#   v1c 192.168.131.2 ──── veth ──── v1n 192.168.131.1    dnsmasq on 192.168.141.1:53 (on lo)
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init dns

n="vpnd-n-$$"
c1="vpnd-a-$$"
new_ns "$n"
new_ns "$c1"
veth "$c1" v1c 192.168.131.2/24 "$n" v1n 192.168.131.1/24
ip -n "$n" addr add 192.168.141.1/32 dev lo

ip netns exec "$n" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --address=/test.example/10.99.0.1 --listen-address=192.168.141.1 --bind-interfaces \
  --port=53 --pid-file="$dir/dnsmasq.pid" --user=root --log-facility="$dir/dnsmasq.log" &
pids+=($!)
wait_for 10 "dnsmasq" ip netns exec "$n" dig @192.168.141.1 test.example +short +time=1 +tries=1

node_keys
wif="wgd$$"
wg_client "$c1" "$wif" 10.8.0.2/24 "$node_pub" 192.168.131.1:51820 10.8.0.0/24
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
dns_upstream: 192.168.141.1
peers:
  - public_key: $client_pub
    allowed_ips: [10.8.0.2/32]
YAML
node_start "$n" "$dir/node.yaml"
grep -qx '\[vpn-dns\] forwarding on 10.8.0.1:53 -> 192.168.141.1' "$node_log" ||
  { echo "FAIL: forwarding line"; cat "$node_log"; exit 1; }

wait_for 20 "c1 -> node" ping_ok "$c1" 10.8.0.1
answer=$(ip netns exec "$c1" dig @10.8.0.1 test.example +short +time=3 +tries=2)
[ "$answer" = 10.99.0.1 ] || { echo "FAIL: answer '$answer'"; exit 1; }
echo "ok   a query to the node's VPN address is answered by the upstream through the tunnel"
node_stop

# An upstream that is a host name is not an address: the node ends itself.
sed -i 's/^dns_upstream: .*/dns_upstream: resolver.example/' "$dir/node.yaml"
log="$dir/badup.log"
rc=0
timeout 10 ip netns exec "$n" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 "$bin" "$dir/node.yaml" \
  >"$log" 2>&1 || rc=$?
if [ "$rc" = 1 ] && grep -qx 'invalid upstream DNS address' "$log"; then
  echo "ok   a host-name upstream ends the node with 'invalid upstream DNS address'"
else
  echo "FAIL: status $rc"; cat "$log"; exit 1
fi
