#!/usr/bin/env bash
# Hub packet rate with our load generator (bench/loadgen.cc): PAIRS peer pairs complete real
# handshakes with the hub, then each pair's sender sends inner UDP packets of SIZE bytes through the
# hub to its receiver as fast as the hub delivers them, and the receivers count and check every one.
# Hubs: vpn-server ("node") and wireguard-go ("wg-go"), each fresh for every run and alternating so
# that drift on the machine hits both alike. The generator is the same for both: this measures the
# hub. Per run: delivered packets per second and inner Gbit/s in the measured window, loss over the
# whole run, the hub's CPU seconds in the window (/proc/PID/stat) and per packet, the generator's own
# CPU seconds (if it nears DURATION x its threads, the generator was the limit), the 1-minute load
# average before the run (the machine may be shared). Then medians and node/wg-go ratios.
#
#   ns send (loadgen senders)   b1c 192.168.161.2 ── veth ── b1h ┐
#                                                       ns hub (10.8.0.1, :51820, vpn-server or wireguard-go)
#   ns recv (loadgen receivers) b2c 192.168.162.2 ── veth ── b2h ┘
#   pair j: sender 10.8.0.(10+2j) -> receiver 10.8.0.(11+2j), each peer its own UDP socket
#
# Run as root from the repository's top folder after building (VPN_BENCH, the default):
#   bash bench/loadgen.sh
# Settings: ROUNDS (default 3), DURATION measured seconds per run (default 5), WARMUP seconds
# (default 1), SIZES inner packet bytes ("1400 64"), PAIRS ("1 50"), HUBS ("node wg-go"),
# WINDOW packets in flight over all pairs (default 1024), SEND_THREADS and RECV_THREADS of the
# generator (default 1 each), VPN_SERVER_BIN (default build/vpn-server). Traffic stays inside the
# script's namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/e2e/lib/netns.bash
source bench/lib/hubs.bash
e2e_init loadgen-bench
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
[ -x "$loadgen_bin" ] || { echo "no $loadgen_bin: build first" >&2; exit 1; }

hub_topology lg
max_pairs=0
for pairs in ${PAIRS:-1 50}; do [ "$pairs" -gt "$max_pairs" ] && max_pairs=$pairs; done
loadgen_setup "$max_pairs"

results="$dir/results"
: >"$results"
row='%-6s %-5s %5s %5s %10s %7s %7s %9s %10s %9s %5s %5s\n'
printf "$row" hub round size pairs pps Gbit/s loss% hub_cpu_s hub_us/pkt gen_cpu_s bad load1
for round in $(seq 1 "$rounds"); do
  for size in ${SIZES:-1400 64}; do
    for pairs in ${PAIRS:-1 50}; do
      for hub in ${HUBS:-node wg-go}; do
        loadgen_peers "$pairs"
        start_hub "$hub"
        load1=$(cut -d' ' -f1 /proc/loadavg)
        line=$(loadgen_run "$pairs" "$size" "$duration" --warmup "${WARMUP:-1}" \
          --window "${WINDOW:-1024}" --send-threads "${SEND_THREADS:-1}" \
          --recv-threads "${RECV_THREADS:-1}")
        stop_all
        pps=$(figure pps "$line")
        hub_cpu=$(figure hub_cpu_s "$line")
        us=$(awk -v c="$hub_cpu" -v p="$pps" -v s="$(figure seconds "$line")" \
          'BEGIN {printf "%.2f", (p > 0 ? c * 1e6 / (p * s) : 0)}')
        printf "$row" "$hub" "$round" "$size" "$pairs" "$pps" "$(figure gbps "$line")" \
          "$(figure loss_pct "$line")" "$hub_cpu" "$us" "$(figure gen_cpu_s "$line")" \
          "$(figure bad "$line")" "$load1"
        echo "$hub $size $pairs $pps $(figure gbps "$line") $(figure loss_pct "$line") $hub_cpu $us $(figure gen_cpu_s "$line")" >>"$results"
      done
    done
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
cases = []
for r in rows:
    if (r[1], r[2]) not in cases: cases.append((r[1], r[2]))
def med(hub, size, pairs, col):
    vals = [float(r[col]) for r in rows if r[0] == hub and r[1] == size and r[2] == pairs]
    return statistics.median(vals) if vals else None
print("\nmedians  size pairs  hub        pps   Gbit/s  loss%  hub_cpu_s  hub_us/pkt  gen_cpu_s")
for size, pairs in cases:
    for hub in ("node", "wg-go"):
        v = [med(hub, size, pairs, c) for c in range(3, 9)]
        if v[0] is None: continue
        print("%13s %5s  %-6s %9.0f %8.3f %6.2f %10.2f %11.2f %10.2f" % (size, pairs, hub, *v))
    a, b = med("node", size, pairs, 3), med("wg-go", size, pairs, 3)
    if a is not None and b:
        print("%13s %5s  node/wg-go delivered pps: %.2f" % (size, pairs, a / b))
PY
