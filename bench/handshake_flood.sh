#!/usr/bin/env bash
# Hubs under a handshake flood: while a flood namespace sends RATE WireGuard initiations per second
# to the hub, each from another spoofed address of 10.99.0.0/16, two established wireguard-go
# clients exchange iperf3 TCP through the hub and a new device makes its first handshake. Kinds of
# flood: "junk" (initiation layout, wrong mac1) and "mac1" (mac1 valid for the hub's key, random
# ephemeral: only a Diffie-Hellman tells it from a peer's). Hubs: vpn-server ("node") and
# wireguard-go ("wg-go"), alternating so that drift on the machine hits both alike.
#
#   ns c1 (wg 10.8.0.2)  b1c ── veth ── b1h 192.168.161.1 ┐            ┌ b2h 192.168.162.1 ── veth ── b2c  ns c2 (wg 10.8.0.3)
#                                                          ns hub (10.8.0.1, :51820)
#   ns new (wg 10.8.0.4) b3c ── veth ── b3h 192.168.163.1 ┘            └ flt 192.168.164.1 ── veth ── fls  ns flood
#   The hub routes 10.99.0.0/16 to ns flood, where it is local: replies to the spoofed sources
#   are counted and dropped there.
#
# One run (a hub, a kind, fresh hub and clients):
#   1. iperf3 c1 -> c2 for DURATION s without a flood: Mbit/s and mean TCP round trip
#   2. the flood starts; after 1 s, the hub's CPU over DURATION s (flood alone, % of a core)
#   3. iperf3 c1 -> c2 for DURATION s under the flood
#   4. the new device (never seen by the hub) pings the hub: seconds to its first handshake, or
#      "none" within HANDSHAKE_LIMIT s
#   5. the flood stops: initiations sent and replies to the spoofed sources (iptables counters of
#      ns flood), the hub's RSS before 1. and after 4.
#
# Run as root from the repository's top folder after building:  bash bench/handshake_flood.sh
# Settings: ROUNDS (default 3), DURATION seconds per phase (default 10), RATE initiations per
# second (default 20000), KINDS ("junk mac1"), HUBS ("node wg-go"), HANDSHAKE_LIMIT (default 20),
# VPN_SERVER_BIN (default build/vpn-server). Traffic stays inside the script's namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/e2e/lib/netns.bash
source bench/lib/hubs.bash
e2e_init flood-bench
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
handshake_limit=${HANDSHAKE_LIMIT:-20}
[ -x "$flood_tool" ] || { echo "no $flood_tool: build first" >&2; exit 1; }

hub_topology fl
nd="fl-n-$$"
new_ns "$nd"
veth "$nd" b3c 192.168.163.2/24 "$h" b3h 192.168.163.1/24
kn="$dir/new.key"
(umask 077 && wg genkey >"$kn")
hub_peer "$(wg pubkey <"$kn")" 10.8.0.4/32
flood_setup "fl-f-$$" "$h"

elapsed_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}'; }

results="$dir/results"
: >"$results"
row='%-6s %-5s %-5s %9s %9s %6s %9s %9s %6s %11s %8s %10s %11s %8s %9s %9s\n'
printf "$row" hub kind round Mbit_off Mbit_on ratio rtt_off rtt_on cpu% initiations flood_s replies reply_bytes first_hs rss_kib rss_after
for round in $(seq 1 "$rounds"); do
  for kind in ${KINDS:-junk mac1}; do
    for hub in ${HUBS:-node wg-go}; do
      start_hub "$hub"
      start_clients
      iperf3_server "$c2" 10.8.0.3
      rss_before=$(rss_kib "$hub_pid")
      read -r mbit_off _ _ rtt_off < <(iperf3_run "$c1" 10.8.0.3 "$duration")

      flood_start "$kind" "$node_pub" $((4 * duration + 2 * handshake_limit + 60))
      sleep 1  # the flood reaches its rate
      t0=$(date +%s.%N)
      ticks0=$(cpu_ticks "$hub_pid")
      sleep "$duration"
      ticks1=$(cpu_ticks "$hub_pid")
      cpu=$(awk -v t="$((ticks1 - ticks0))" -v hz="$hz" -v s="$(elapsed_since "$t0")" \
        'BEGIN {printf "%.0f", 100 * t / hz / s}')
      read -r mbit_on _ _ rtt_on < <(iperf3_run "$c1" 10.8.0.3 "$duration")
      start_client "$nd" "$kn" 10.8.0.4 192.168.163.1:51820
      first_hs=$(first_handshake "$nd" "$client_if" 10.8.0.1 "$handshake_limit")
      rss_after=$(rss_kib "$hub_pid")
      flood_stop
      flood_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$flood_report")
      read -r initiations _ replies reply_bytes _ < <(flood_counts)
      stop_all

      ratio=$(awk -v a="$mbit_on" -v b="$mbit_off" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
      printf "$row" "$hub" "$kind" "$round" "$mbit_off" "$mbit_on" "$ratio" "$rtt_off" "$rtt_on" \
        "$cpu" "$initiations" "$flood_s" "$replies" "$reply_bytes" "$first_hs" "$rss_before" "$rss_after"
      echo "$hub $kind $ratio $rtt_off $rtt_on $cpu $initiations $replies $first_hs $rss_before $rss_after" >>"$results"
    done
  done
done

python3 - "$results" "$handshake_limit" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
limit = sys.argv[2]
cols = sorted({(r[1], r[0]) for r in rows}, key=lambda kh: (kh[0] != "junk", kh[0], kh[1] != "node", kh[1]))
def med(hub, kind, i):
    vals = [float("inf") if r[i] == "none" else float(r[i]) for r in rows if r[0] == hub and r[1] == kind]
    return statistics.median(vals)
def fmt(v, f):
    return "none in %ss" % limit if v == float("inf") else f % v
lines = [
    ("throughput under the flood / without", lambda h, k: fmt(med(h, k, 2), "%.2f")),
    ("TCP round trip without / with, ms", lambda h, k: fmt(med(h, k, 3), "%.1f") + " / " + fmt(med(h, k, 4), "%.1f")),
    ("hub CPU, flood alone (% of a core)", lambda h, k: fmt(med(h, k, 5), "%.0f")),
    ("initiations sent", lambda h, k: "{:,.0f}".format(med(h, k, 6))),
    ("replies sent to the spoofed sources", lambda h, k: "{:,.0f}".format(med(h, k, 7))),
    ("a new device's first handshake, s", lambda h, k: fmt(med(h, k, 8), "%.3f")),
    ("hub RSS before / after, KiB", lambda h, k: fmt(med(h, k, 9), "%.0f") + " / " + fmt(med(h, k, 10), "%.0f")),
]
head = ["medians, rounds: %d" % max(sum(1 for r in rows if (r[1], r[0]) == c) for c in cols)]
head += ["%s, %s" % (h, k) for k, h in cols]
table = [head] + [[label] + [f(h, k) for k, h in cols] for label, f in lines]
widths = [max(len(row[i]) for row in table) for i in range(len(head))]
print()
for row in table:
    print("  ".join(cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i]) for i, cell in enumerate(row)))
PY
