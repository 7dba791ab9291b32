#!/usr/bin/env bash
# Exit node: c1 reaches an "internet" namespace behind the node only through the node's
# masquerade; every rule lives in the node's own chains (one jump rule each); SIGTERM removes them
# and restores the forwarding switches; a start after an unclean stop succeeds.
#
#   ns c1 (wg 10.8.0.2)              ns node (vpn-server, tun 10.8.0.1/24)           ns inet
#   v1c 192.168.111.2 ── veth ── v1n 192.168.111.1   vin 192.168.211.1 ── veth ── vix 192.168.211.2
#                                 default via 192.168.211.2                         198.51.100.1 on lo
#   inet has no route back to 10.8.0.0/24: replies come back only through the masquerade.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init exit

n="vpnx-n-$$"
c1="vpnx-a-$$"
inet="vpnx-i-$$"
new_ns "$n"
new_ns "$c1"
new_ns "$inet"
veth "$c1" v1c 192.168.111.2/24 "$n" v1n 192.168.111.1/24
veth "$n" vin 192.168.211.1/24 "$inet" vix 192.168.211.2/24
ip -n "$n" route add default via 192.168.211.2
ip -n "$inet" addr add 198.51.100.1/32 dev lo
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0

node_keys
wif="wgx$$"
wg_client "$c1" "$wif" 10.8.0.2/24 "$node_pub" 192.168.111.1:51820 10.8.0.0/24,198.51.100.0/24
ip -n "$c1" route add 198.51.100.0/24 dev "$wif"

cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
address_v6: fd00:8::1/64
listen_port: 51820
private_key: $node_priv
exit_node: true
dns_upstream: 192.168.111.2
peers:
  - public_key: $client_pub
    allowed_ips: [10.8.0.2/32]
YAML

switches() { ip netns exec "$n" cat /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv6/conf/all/forwarding | tr '\n' ' '; }
# Every rule outside the node's chains, except the jump rules into them, for both families.
foreign_rules() {
  { ip netns exec "$n" iptables-save; ip netns exec "$n" ip6tables-save; } |
    grep '^-A' | grep -v -E '^-A VPN-(NAT|FWD)6? ' |
    grep -v -E '^-A (POSTROUTING -j VPN-NAT6?|FORWARD -j VPN-FWD6?)$' || true
}
jumps() {
  { ip netns exec "$n" iptables-save; ip netns exec "$n" ip6tables-save; } |
    grep -c -E '^-A (POSTROUTING -j VPN-NAT6?|FORWARD -j VPN-FWD6?)$' || true
}
vpn_chains() {
  { ip netns exec "$n" iptables-save; ip netns exec "$n" ip6tables-save; } | grep -c '^:VPN-' || true
}

node_start "$n" "$dir/node.yaml"
wait_for 10 "NAT line" grep -qx '\[vpn\] exit-node NAT enabled' "$node_log"
[ "$(switches)" = "1 1 " ] || { echo "FAIL: switches after start: $(switches)"; exit 1; }
[ "$(jumps)" = 4 ] && [ "$(vpn_chains)" = 4 ] || { echo "FAIL: chains"; ip netns exec "$n" iptables-save; exit 1; }
[ -z "$(foreign_rules)" ] || { echo "FAIL: rules outside the node's chains: $(foreign_rules)"; exit 1; }
grep -q -- "-A VPN-NAT -s 10.8.0.0/24 -o vin -j MASQUERADE" <<<"$(ip netns exec "$n" iptables -t nat -S VPN-NAT)" ||
  { echo "FAIL: masquerade rule"; ip netns exec "$n" iptables -t nat -S; exit 1; }
grep -q -- "-A VPN-NAT6 -s fd00:8::/64 -o vin -j MASQUERADE" <<<"$(ip netns exec "$n" ip6tables -t nat -S VPN-NAT6)" ||
  { echo "FAIL: IPv6 masquerade rule"; ip netns exec "$n" ip6tables -t nat -S; exit 1; }
echo "ok   NAT installed in the node's own chains, forwarding switched on"

wait_for 20 "c1 -> internet through the node" ping_ok "$c1" 198.51.100.1
echo "ok   c1 reaches the internet namespace through the masquerade"

node_stop
grep -qx '\[vpn\] NAT rules cleaned up' "$node_log" || { echo "FAIL: no clean-up line"; exit 1; }
[ "$(switches)" = "0 0 " ] || { echo "FAIL: switches after stop: $(switches)"; exit 1; }
[ "$(vpn_chains)" = 0 ] && [ "$(jumps)" = 0 ] || { echo "FAIL: rules left"; ip netns exec "$n" iptables-save; exit 1; }
echo "ok   SIGTERM removes the rules and restores the switches"

# An unclean stop leaves everything in place; the next start pre-cleans and installs once.
node_start "$n" "$dir/node.yaml"
wait_for 10 "NAT line" grep -qx '\[vpn\] exit-node NAT enabled' "$node_log"
kill -KILL "$node_pid"
wait "$node_pid" 2>/dev/null || true
[ "$(jumps)" = 4 ] || { echo "FAIL: rules expected after SIGKILL"; exit 1; }
node_start "$n" "$dir/node.yaml"
wait_for 10 "NAT line after an unclean stop" grep -qx '\[vpn\] exit-node NAT enabled' "$node_log"
[ "$(jumps)" = 4 ] && [ "$(vpn_chains)" = 4 ] || { echo "FAIL: duplicate rules"; ip netns exec "$n" iptables-save; exit 1; }
wait_for 20 "c1 -> internet after restart" ping_ok "$c1" 198.51.100.1
node_stop
[ "$(vpn_chains)" = 0 ] || { echo "FAIL: rules left after the second stop"; exit 1; }
echo "ok   a start after an unclean stop succeeds and installs the rules once"
