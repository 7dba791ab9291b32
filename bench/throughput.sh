#!/usr/bin/env bash
# Hub throughput: iperf3 TCP from c1 to the hub (c1->node) and from c1 to c2 through the hub
# (c1->c2), with wireguard-go clients, for two hubs in turn: vpn-server ("node") and wireguard-go
# ("wg-go"), alternating A B A B so that drift on the machine hits both alike. Prints per-run
# figures, then medians, the node/wg-go ratios, the hub's CPU seconds per GB, the median ping RTT
# on the same path while the iperf3 run loads it ("loaded ping", what queues add under load), and
# the idle ping RTT c1 -> c2.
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
source bench/lib/hubs.bash
e2e_init bench
rounds=${ROUNDS:-2}
duration=${DURATION:-10}

hub_topology vpnb

# iperf3 from c1 to $1, with pings from c1 to $1 during its middle: prints "<Mbit/s> <bytes>
# <hub cpu s> <TCP retransmits> <loaded ping p50 ms>".
measure() {
  local before after mbit bytes retr rtt_ms pings=$dir/pings ping_pid
  before=$(cpu_ticks "$hub_pid")
  (sleep 1 && ip netns exec "$c1" ping -n -c $(((duration - 2) * 10)) -i 0.1 "$1" >"$pings") &
  ping_pid=$!
  read -r mbit bytes retr rtt_ms < <(iperf3_run "$c1" "$1" "$duration")
  after=$(cpu_ticks "$hub_pid")
  wait "$ping_pid" || true
  echo "$mbit $bytes $(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}') $retr" \
    "$(ping_p50 "$pings")"
}

rtt() { ip netns exec "$c1" ping -n -q -c 50 -i 0.02 10.8.0.3 | awk -F/ '/^rtt/ {print $5}'; }

results="$dir/results"
: >"$results"
printf '%-6s %-5s %-9s %12s %8s %10s %6s %8s\n' hub round path Mbit/s hub_cpu_s cpu_s_per_GB retr ping_p50
for round in $(seq 1 "$rounds"); do
  for hub in ${HUBS:-node wg-go}; do
    start_hub "$hub"
    start_clients
    iperf3_server "$c2" 10.8.0.3
    iperf3_server "$h" 10.8.0.1
    for path in ${PATHS:-c1-hub c1-c2}; do
      target=10.8.0.1
      [ "$path" = c1-c2 ] && target=10.8.0.3
      read -r mbit bytes cpu retr ping < <(measure "$target")
      per_gb=$(python3 -c "print('%.2f' % ($cpu / ($bytes / 1e9)))")
      printf '%-6s %-5s %-9s %12s %8s %10s %6s %8s\n' "$hub" "$round" "$path" "$mbit" "$cpu" \
        "$per_gb" "$retr" "$ping"
      echo "$hub $path $mbit $per_gb $ping" >>"$results"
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
    line(path, "ping ms", med("node", path, 4), med("wg-go", path, 4), "%.2f")
line("c1-c2 rtt", "ms", med("node", "rtt", 2), med("wg-go", "rtt", 2), "%.3f")
PY
