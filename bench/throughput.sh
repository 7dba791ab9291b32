#!/usr/bin/env bash
# Hub throughput: iperf3 TCP from c1 to the hub (c1->node) and from c1 to c2 through the hub
# (c1->c2), with wireguard-go clients, for two hubs in turn: vpn-server ("node") and wireguard-go
# ("wg-go"), alternating A B A B so that drift on the machine hits both alike. Prints per-run
# figures, then medians, the node/wg-go ratios, the hub's CPU seconds per GB, and ping RTT.
#
#   ns c1 (wg 10.8.0.2) ── veth ── ns hub (10.8.0.1, vpn-server or wireguard-go) ── veth ── ns c2 (wg 10.8.0.3)
#
# Run as root from the repository's top folder after building:  bash bench/throughput.sh
# Settings: ROUNDS (default 2 = A B A B), DURATION seconds per iperf3 run (default 10),
# VPN_SERVER_BIN (default build/vpn-server); HUBS ("node wg-go") and PATHS ("c1-hub c1-c2") pick a
# subset, e.g. for profiling one hub. The "retr" column is iperf3's count of TCP retransmissions:
# packets lost somewhere on the way. Traffic stays inside the script's namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/e2e/lib/netns.bash
e2e_init bench
rounds=${ROUNDS:-2}
duration=${DURATION:-10}

h="vpnb-h-$$"
c1="vpnb-a-$$"
c2="vpnb-b-$$"
new_ns "$h"
new_ns "$c1"
new_ns "$c2"
veth "$c1" b1c 192.168.161.2/24 "$h" b1h 192.168.161.1/24
veth "$c2" b2c 192.168.162.2/24 "$h" b2h 192.168.162.1/24
ip netns exec "$h" sysctl -qw net.ipv4.ip_forward=1
node_keys
(umask 077 && echo "$node_priv" >"$dir/hub.key")
k1="$dir/c1.key" k2="$dir/c2.key"
(umask 077 && wg genkey >"$k1" && wg genkey >"$k2")
p1=$(wg pubkey <"$k1")
p2=$(wg pubkey <"$k2")


client_if=()
start_clients() {  # fresh wireguard-go clients, so that each hub starts from no session
  local i ns key ip endpoint ifname
  client_if=()
  for i in 1 2; do
    if [ $i = 1 ]; then ns=$c1 key=$k1 ip=10.8.0.2 endpoint=192.168.161.1:51820
    else ns=$c2 key=$k2 ip=10.8.0.3 endpoint=192.168.162.1:51820; fi
    ifname="wgb$i$RANDOM"
    ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname" >/dev/null 2>&1 &
    client_pids+=($!)
    pids+=($!)
    wait_for 10 "client $ifname" test -S "/var/run/wireguard/$ifname.sock"
    ip netns exec "$ns" wg set "$ifname" private-key "$key" peer "$node_pub" \
      endpoint "$endpoint" allowed-ips 10.8.0.0/24
    ip -n "$ns" addr add "$ip/24" dev "$ifname"
    ip -n "$ns" link set "$ifname" up
    client_if+=("$ifname")
  done
}

hub_pid=
start_hub() {  # node | wg-go
  if [ "$1" = node ]; then
    cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
dns_upstream: 192.168.161.2
peers:
  - public_key: $p1
    allowed_ips: [10.8.0.2/32]
  - public_key: $p2
    allowed_ips: [10.8.0.3/32]
YAML
    node_start "$h" "$dir/node.yaml"
    hub_pid=$node_pid
  else
    local ifname="wgh$RANDOM"
    ip netns exec "$h" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname" >/dev/null 2>&1 &
    hub_pid=$!
    pids+=("$hub_pid")
    wait_for 10 "hub $ifname" test -S "/var/run/wireguard/$ifname.sock"
    ip netns exec "$h" wg set "$ifname" private-key "$dir/hub.key" listen-port 51820 \
      peer "$p1" allowed-ips 10.8.0.2/32 peer "$p2" allowed-ips 10.8.0.3/32
    ip -n "$h" addr add 10.8.0.1/24 dev "$ifname"
    ip -n "$h" link set "$ifname" mtu 1420 up
  fi
}

stop_all() {
  local p
  for p in "$hub_pid" "${client_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "$hub_pid" "${client_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  client_pids=()
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# iperf3 from c1 to $1: prints "<Mbit/s> <bytes> <hub cpu s> <TCP retransmits>".
measure() {
  local before after json
  before=$(cpu_ticks "$hub_pid")
  json=$(ip netns exec "$c1" iperf3 -c "$1" -t "$duration" -J)
  after=$(cpu_ticks "$hub_pid")
  python3 -c '
import json, sys
doc = json.loads(sys.argv[1])
if "error" in doc: sys.exit("iperf3: " + doc["error"])
r = doc["end"]["sum_received"]
retr = doc["end"]["sum_sent"].get("retransmits", 0)
print("%.1f %d %.2f %d" % (r["bits_per_second"] / 1e6, r["bytes"], (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]), retr))
' "$json" "$before" "$after" "$hz"
}

rtt() { ip netns exec "$c1" ping -n -q -c 50 -i 0.02 10.8.0.3 | awk -F/ '/^rtt/ {print $5}'; }

client_pids=()
results="$dir/results"
: >"$results"
printf '%-6s %-5s %-9s %12s %8s %10s %6s\n' hub round path Mbit/s hub_cpu_s cpu_s_per_GB retr
for round in $(seq 1 "$rounds"); do
  for hub in ${HUBS:-node wg-go}; do
    start_hub "$hub"
    start_clients
    wait_for 20 "c1 -> hub" ping_ok "$c1" 10.8.0.1
    wait_for 20 "c2 -> hub" ping_ok "$c2" 10.8.0.1  # the hub learns c2's endpoint
    wait_for 20 "c1 -> c2" ping_ok "$c1" 10.8.0.3
    # iperf3 servers bind the VPN addresses, which exist only now.
    ip netns exec "$c2" iperf3 -s -B 10.8.0.3 >/dev/null 2>&1 &
    client_pids+=($!)
    pids+=($!)
    ip netns exec "$h" iperf3 -s -B 10.8.0.1 >/dev/null 2>&1 &
    client_pids+=($!)
    pids+=($!)
    wait_for 10 "iperf3 servers" sh -c "ip netns exec '$h' ss -tln | grep -q 10.8.0.1:5201 && ip netns exec '$c2' ss -tln | grep -q 10.8.0.3:5201"
    for path in ${PATHS:-c1-hub c1-c2}; do
      target=10.8.0.1
      [ "$path" = c1-c2 ] && target=10.8.0.3
      read -r mbit bytes cpu retr < <(measure "$target")
      per_gb=$(python3 -c "print('%.2f' % ($cpu / ($bytes / 1e9)))")
      printf '%-6s %-5s %-9s %12s %8s %10s %6s\n' "$hub" "$round" "$path" "$mbit" "$cpu" "$per_gb" "$retr"
      echo "$hub $path $mbit $per_gb" >>"$results"
    done
    r=$(rtt)
    printf '%-6s %-5s %-9s %12s\n' "$hub" "$round" "rtt_ms" "$r"
    echo "$hub rtt $r 0" >>"$results"
    stop_all
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
def med(hub, path, col):
    vals = [float(r[col]) for r in rows if r[0] == hub and r[1] == path]
    return statistics.median(vals) if vals else None
def line(label, unit, a, b, fmt):
    if a is None and b is None: return
    cell = lambda v: (fmt % v) if v is not None else "-"
    ratio = "%.2f" % (a / b) if a is not None and b else "-"
    print("%-12s %-6s %9s %10s %10s" % (label, unit, cell(a), cell(b), ratio))
print("\nmedians               node      wg-go     node/wg-go")
for path in ("c1-hub", "c1-c2"):
    line(path, "Mbit/s", med("node", path, 2), med("wg-go", path, 2), "%.1f")
    line(path, "cpu/GB", med("node", path, 3), med("wg-go", path, 3), "%.2f")
line("c1-c2 rtt", "ms", med("node", "rtt", 2), med("wg-go", "rtt", 2), "%.3f")
PY
