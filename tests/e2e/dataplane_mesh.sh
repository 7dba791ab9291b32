#!/usr/bin/env bash
# Two wireguard-go clients, configured with wg as the node's static peers: each reaches the node's
# VPN address, c1 reaches c2 through the node, the node routes the peers' allowed IPs into its TUN
# with the configured MTU, and traffic survives c1 changing its source port; and the same without
# the right to load the kernel's index filter.
#
#   ns c1 (wg 10.8.0.2)                    ns node (vpn-server, tun 10.8.0.1/24)                 ns c2 (wg 10.8.0.3)
#   v1c 192.168.101.2 ──── veth ──── v1n 192.168.101.1   v2n 192.168.102.1 ──── veth ──── v2c 192.168.102.2
#   c2 also owns 10.33.0.0/24 (a network behind it), routed by the node.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init mesh

n="vpnm-n-$$"
c1="vpnm-a-$$"
c2="vpnm-b-$$"
new_ns "$n"
new_ns "$c1"
new_ns "$c2"
veth "$c1" v1c 192.168.101.2/24 "$n" v1n 192.168.101.1/24
veth "$c2" v2c 192.168.102.2/24 "$n" v2n 192.168.102.1/24
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1

node_keys
wg_client "$c1" "wgm1$$" 10.8.0.2/24 "$node_pub" 192.168.101.1:51820 10.8.0.0/24,10.33.0.0/24 40001
c1_pub=$client_pub
ip -n "$c1" route add 10.33.0.0/24 dev "wgm1$$"
wg_client "$c2" "wgm2$$" 10.8.0.3/24 "$node_pub" 192.168.102.1:51820 10.8.0.0/24,10.33.0.0/24
c2_pub=$client_pub
ip -n "$c2" addr add 10.33.0.1/24 dev lo

# c1 has no endpoint in the file (the node learns it); c2's endpoint is configured.
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
mtu: 1380
dns_upstream: 192.168.101.2
peers:
  - public_key: $c1_pub
    allowed_ips: [10.8.0.2/32]
  - public_key: $c2_pub
    allowed_ips: [10.8.0.3/32, 10.33.0.0/24, fd00::3/128]
    endpoint: 192.168.102.2:$(ip netns exec "$c2" wg show "wgm2$$" listen-port)
YAML
node_start "$n" "$dir/node.yaml"

# Kernel state of the node: MTU and one route per IPv4 allowed IP.
# (grep reads a here-string: with pipefail, grep -q leaving early could fail the writer with SIGPIPE)
grep -q ' mtu 1380 ' <<<"$(ip -n "$n" link show "$node_tun")" ||
  { echo "FAIL: tun MTU"; ip -n "$n" link show "$node_tun"; exit 1; }
for r in 10.8.0.2 10.8.0.3 10.33.0.0/24; do
  grep -q "^$r " <<<"$(ip -n "$n" route show dev "$node_tun")" ||
    { echo "FAIL: no route $r on $node_tun"; ip -n "$n" route; exit 1; }
done
echo "ok   tun $node_tun has MTU 1380 and the peers' routes"

wait_for 20 "c1 -> node" ping_ok "$c1" 10.8.0.1
echo "ok   c1 reaches the node"
wait_for 20 "c2 -> node" ping_ok "$c2" 10.8.0.1
echo "ok   c2 reaches the node"
wait_for 20 "c1 -> c2 through the node" ping_ok "$c1" 10.8.0.3
wait_for 10 "c1 -> network behind c2" ping_ok "$c1" 10.33.0.1
echo "ok   c1 reaches c2 and the network behind it through the node"

# The node sees c1 at 192.168.101.2:40001; c1 moves to another source port.
ip netns exec "$c1" wg set "wgm1$$" listen-port 40002
wait_for 20 "c1 -> c2 after the port change" ping_ok "$c1" 10.8.0.3
ip netns exec "$n" ping -n -c 1 -W 2 10.8.0.2 >/dev/null ||
  { echo "FAIL: node -> c1 after roaming"; exit 1; }
echo "ok   traffic continues after c1 changed its source port"

# A spoofed inner source: c1 claims an address outside its allowed IPs. A counting rule in the
# node's namespace shows whether anything with that source left the TUN device.
ip -n "$c1" addr add 10.8.0.9/32 dev "wgm1$$"
ip netns exec "$n" iptables -I INPUT -i "$node_tun" -s 10.8.0.9 -j ACCEPT
ip netns exec "$n" iptables -I INPUT -i "$node_tun" -s 10.8.0.2 -j ACCEPT
ip netns exec "$c1" ping -n -c 3 -i 0.2 -W 1 -I 10.8.0.9 10.8.0.1 >/dev/null 2>&1 || true
ping_ok "$c1" 10.8.0.1 >/dev/null
counts=$(ip netns exec "$n" iptables -nvxL INPUT | awk '$8 == "10.8.0.9" || $8 == "10.8.0.2" {print $8 "=" $1}' | sort | tr '\n' ' ')
case "$counts" in
  "10.8.0.2=1 10.8.0.9=0 ") echo "ok   packets from outside the sender's allowed IPs are dropped" ;;
  *) echo "FAIL: counters after the spoofed pings: $counts"; exit 1 ;;
esac

# TCP through the node with the device's offloads on: the kernel hands the node super-packets and
# takes coalesced ones back, so the device's bytes per packet exceed its MTU both ways.
grep -q '^\[vpn\] tun offload: tso' "$node_log" ||
  { echo "FAIL: the node's TUN device has no TCP offload"; cat "$node_log"; exit 1; }
tun_stats() { ip -n "$n" -s -j link show dev "$node_tun" | jq -r '.[0].stats64 | "\(.rx.bytes) \(.rx.packets) \(.tx.bytes) \(.tx.packets)"'; }
ip netns exec "$c2" iperf3 -s -1 -B 10.8.0.3 >"$dir/iperf3-server.log" 2>&1 &
pids+=($!)
iperf3_listening() { grep -q ':5201 ' <<<"$(ip netns exec "$c2" ss -ltn)"; }
wait_for 10 "iperf3 server" iperf3_listening
read -r rx_b0 rx_p0 tx_b0 tx_p0 <<<"$(tun_stats)"
timeout 60 ip netns exec "$c1" iperf3 -c 10.8.0.3 -t 3 -J >"$dir/iperf3.json" ||
  { echo "FAIL: iperf3 c1 -> c2 through the node"; cat "$dir/iperf3.json"; exit 1; }
read -r rx_b1 rx_p1 tx_b1 tx_p1 <<<"$(tun_stats)"
received=$(jq '.end.sum_received.bytes' "$dir/iperf3.json")
written=$(((rx_b1 - rx_b0) / (rx_p1 - rx_p0)))   # the node's writes: the device's receive side
read_avg=$(((tx_b1 - tx_b0) / (tx_p1 - tx_p0)))  # the node's reads
echo "     iperf3 c1 -> c2: $received bytes; device bytes per write $written, per read $read_avg"
[ "$received" -gt 1000000 ] || { echo "FAIL: iperf3 moved only $received bytes"; exit 1; }
[ "$written" -gt 1380 ] && [ "$read_avg" -gt 1380 ] ||
  { echo "FAIL: no super-packets through the device (MTU 1380)"; exit 1; }
echo "ok   TCP c1 -> c2 through the node in super-packets ($(grep -o 'tun offload: .*' "$node_log"))"

grep -qx '\[vpn\] kernel index filter: on' "$node_log" ||
  { echo "FAIL: the node runs without its kernel index filter"; cat "$node_log"; exit 1; }
node_stop
grep -qx '\[vpn\] shutting down...' "$node_log"
echo "ok   node stops cleanly"

# Without the right to load eBPF (no CAP_BPF or CAP_SYS_ADMIN) the node says why it runs without
# its kernel filter, and the reader's filter alone keeps the data path working.
# (Where this kernel lets anybody load eBPF, kernel.unprivileged_bpf_disabled = 0, it stays on.)
node_wrap=(setpriv --bounding-set -bpf,-sys_admin)
node_start "$n" "$dir/node.yaml"
if [ "$(cat /proc/sys/kernel/unprivileged_bpf_disabled)" != 0 ]; then
  grep -qx '\[vpn\] kernel index filter: off (map: Operation not permitted)' "$node_log" ||
    { echo "FAIL: no line for the kernel filter's absence"; cat "$node_log"; exit 1; }
fi
wait_for 20 "c1 -> c2 through the node without its kernel filter" ping_ok "$c1" 10.8.0.3
node_stop
echo "ok   without eBPF the node says so and forwards as before"
