#!/usr/bin/env bash
# The tunnel's cost: iperf3 TCP throughput and ping round trip of a wireguard-go client to the node
# through the stand-in tunnel service (tests/tools/fake_tunnel_server.py, Python: its own speed
# bounds the tunnelled figure) against the same client straight to the node's UDP port, and the
# tunnel thread's idle CPU and wake-ups per minute with the tunnel connected and no traffic.
#
#   ns c (wg 10.66.0.2) ── veth ── ns svc (192.168.77.1: tunnel service, UDP :51820, TLS :8443) ── veth ── ns node (10.231.55.2, UDP :51820, tun 10.66.0.1)
#   through the tunnel: endpoint 192.168.77.1:51820;  direct: endpoint 10.231.55.2:51820 (routed by svc)
#
# Run as root from the repository's top folder after building:  bash bench/tunnel.sh
# Settings: DURATION seconds per iperf3 run (10), ROUNDS (2: tunnel direct tunnel direct), IDLE
# seconds of the idle measurement (60), VPN_SERVER_BIN. Traffic stays inside the namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/e2e/lib/netns.bash
e2e_init tbench
duration=${DURATION:-10}
rounds=${ROUNDS:-2}
idle=${IDLE:-60}
n="tb-n-$$"
s="tb-s-$$"
c="tb-c-$$"
new_ns "$n"
new_ns "$s"
new_ns "$c"
veth "$n" "tbn$$" 10.231.55.2/24 "$s" "tbs$$" 10.231.55.1/24
veth "$c" "tbc$$" 192.168.77.2/24 "$s" "tbx$$" 192.168.77.1/24
ip netns exec "$s" sysctl -qw net.ipv4.ip_forward=1
ip -n "$c" route add 10.231.55.0/24 via 192.168.77.1
ip -n "$n" route add 192.168.77.0/24 via 10.231.55.1
mkdir -p "$dir/certs"
netns_hosts "$n" "10.231.55.1 tunnel.korvel.test"
[ "$(bash tests/tools/make_test_certs.sh "$dir/certs" svc=DNS:tunnel.korvel.test)" = ok ]

node_keys
(umask 077 && wg genkey >"$dir/c.key")
client_pub=$(wg pubkey <"$dir/c.key")
cat >"$dir/node.yaml" <<YAML
address: 10.66.0.1/16
listen_port: 51820
private_key: $node_priv
dns_upstream: 127.0.0.1
control:
  listen: 127.0.0.1:7900
  auth_token: bench
peers:
  - public_key: $client_pub
    allowed_ips: [10.66.0.2/32]
YAML
ip netns exec "$s" python3 tests/tools/fake_tunnel_server.py --listen 10.231.55.1:8443 \
  --cert "$dir/certs/svc.pem" --key "$dir/certs/svc.key" --name bench --token bench-token \
  --http 0.0.0.0:8080 --udp 192.168.77.1:51820 --events "$dir/events" --ping 10 2>"$dir/svc.log" &
pids+=($!)
wait_for 10 "the tunnel service" grep -q listening "$dir/events"
node_log="$dir/node.log"
ip netns exec "$n" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 RELAY_SERVER=tunnel.korvel.test:8443 \
  RELAY_NAME=bench RELAY_TOKEN=bench-token VPN_EXTRA_CA_FILE="$dir/certs/ca.pem" "$bin" \
  "$dir/node.yaml" >"$node_log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_for 20 "the tunnel" grep -q '^\[tunnel\] connected' "$node_log"
ip netns exec "$n" iperf3 -s -B 10.66.0.1 >/dev/null 2>&1 &
pids+=($!)

ip netns exec "$c" env WG_PROCESS_FOREGROUND=1 wireguard-go -f wgc >"$dir/wgc.log" 2>&1 &
pids+=($!)
wait_for 10 "wireguard-go" test -S /var/run/wireguard/wgc.sock
ip netns exec "$c" wg set wgc private-key "$dir/c.key" peer "$node_pub" \
  endpoint 192.168.77.1:51820 allowed-ips 10.66.0.0/16
ip -n "$c" addr add 10.66.0.2/16 dev wgc
ip -n "$c" link set wgc up

path_endpoint() { [ "$1" = tunnel ] && echo 192.168.77.1:51820 || echo 10.231.55.2:51820; }
printf '%-7s %-5s %10s %12s\n' path round Mbit/s ping_ms
results="$dir/results"
: >"$results"
for round in $(seq 1 "$rounds"); do
  for path in tunnel direct; do
    ip netns exec "$c" wg set wgc peer "$node_pub" endpoint "$(path_endpoint "$path")"
    wait_for 20 "the $path path" ip netns exec "$c" ping -n -c 1 -W 1 10.66.0.1
    mbit=$(ip netns exec "$c" iperf3 -c 10.66.0.1 -t "$duration" -J |
      python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')
    rtt=$(ip netns exec "$c" ping -n -q -c 50 -i 0.02 10.66.0.1 | awk -F/ '/^rtt/ {print $5}')
    printf '%-7s %-5s %10s %12s\n' "$path" "$round" "$mbit" "$rtt"
    echo "$path $mbit $rtt" >>"$results"
  done
done
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for path in tunnel direct; do
  printf 'median %-7s %s Mbit/s, ping %s ms\n' "$path" \
    "$(awk -v p="$path" '$1 == p {print $2}' "$results" | median)" \
    "$(awk -v p="$path" '$1 == p {print $3}' "$results" | median)"
done

# Idle: the client stops sending (no keepalive is set), the service pings every 10 s.
ip netns exec "$c" ip link set wgc down
sleep 2
tid=$(grep -l '^vpn-tunnel$' /proc/"$node_pid"/task/*/comm | head -1 | cut -d/ -f5)
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$node_pid/task/$tid/stat"; }
switches() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$node_pid/task/$tid/status"; }
t0=$(ticks)
w0=$(switches)
sleep "$idle"
t1=$(ticks)
w1=$(switches)
awk -v t=$((t1 - t0)) -v hz="$hz" -v w=$((w1 - w0)) -v s="$idle" 'BEGIN {
  printf "idle tunnel thread: %.0f ms CPU per minute, %.0f wake-ups per minute\n", t * 1000 / hz * 60 / s, w * 60 / s }'
