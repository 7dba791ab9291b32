#!/usr/bin/env bash
# Network faults between a client and the hub: c1 reaches the hub through a faulty link
# (tests/resilience/faulty_link.py in the hub's namespace; this machine's kernel has no netem):
# what c1 sends loses 2%, is duplicated 1% and delayed 50 ms +- 10 ms, so datagrams overtake each
# other. Meanwhile c1 sends the hub a fixed amount of iperf3 TCP and pings it. The transfer must
# complete and, on vpn-server, the counters must stay consistent: each duplicate of a WireGuard
# message is refused (replay window, used timestamp) and counts one `decrypt_errors`, so the count
# stays near the duplicates the link made and far below a storm (it fails above the duplicates
# plus 1% of c1's datagrams plus 10); handshakes during the transfer stay few (at most 2). The
# same runs against a wireguard-go hub, alternating.
#
#   ns c1 (wg 10.8.0.2) ── veth ── ns hub: faulty link 192.168.161.1:51001 -> hub 10.8.0.1 :51820 ── veth ── ns c2
#
# Prints per run: Mbit/s of the transfer, TCP retransmissions, ping loss and mean RTT, c1's
# datagrams into the link, the duplicates it made, and the node's decrypt_errors (since its start)
# and handshakes (during the transfer); then medians per hub.
#
# Run as root from the repository's top folder after building:  bash tests/resilience/link_faults.sh
# Settings: ROUNDS (3), BYTES per transfer (4M), PINGS (100), HUBS ("node wg-go"),
# SHORT=1 (the test command's form: one node run of 128K and 10 pings).
set -euo pipefail
cd "$(dirname "$0")/../.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/resilience/lib.bash
e2e_init resil-faults
rounds=${ROUNDS:-3}
bytes=${BYTES:-4M}
pings=${PINGS:-100}
hubs=${HUBS:-node wg-go}
[ "$short" = 1 ] && rounds=1 bytes=128K pings=10 hubs=node

hub_topology rf
control_yaml 9182

results="$dir/results"
: >"$results"
printf '%-6s %-5s %8s %6s %9s %7s %8s %6s %9s %6s\n' hub round Mbit/s retr ping_lost rtt_ms c1_sent dups decrypt_e hshk
for round in $(seq 1 "$rounds"); do
  for hub in $hubs; do
    start_hub "$hub"
    ip netns exec "$h" python3 tests/resilience/faulty_link.py --listen 192.168.161.1:51001 \
      --target 192.168.161.1:51820 --loss 0.02 --duplicate 0.01 --delay-ms 50 --jitter-ms 10 \
      >"$dir/link.out" 2>&1 &
    link_pid=$!
    pids+=("$link_pid")
    wait_for 10 "the faulty link" sh -c "ip netns exec '$h' ss -uln | grep -q '192.168.161.1:51001'"
    start_client "$c1" "$k1" 10.8.0.2 192.168.161.1:51001
    start_client "$c2" "$k2" 10.8.0.3 192.168.162.1:51820
    wait_for 20 "c1 -> hub" ping_ok "$c1" 10.8.0.1
    iperf3_server "$h" 10.8.0.1
    handshakes=-
    [ "$hub" = node ] && handshakes=$(metric handshakes)
    json=$(bound_run 120 ip netns exec "$c1" iperf3 -c 10.8.0.1 -n "$bytes" -J) ||
      fail "the transfer of $bytes c1 -> $hub hub did not complete under faults"
    read -r mbit retr < <(python3 -c '
import json, sys
end = json.loads(sys.argv[1])["end"]
print("%.2f %d" % (end["sum_received"]["bits_per_second"] / 1e6, end["sum_sent"].get("retransmits", 0)))' "$json")
    read -r lost rtt < <(ip netns exec "$c1" ping -n -q -c "$pings" -i 0.05 -W 2 10.8.0.1 |
      awk '/packets transmitted/ {l = $1 - $4} /^rtt/ {split($4, v, "/"); r = v[2]} END {print l, r}')
    errors=-
    if [ "$hub" = node ]; then
      handshakes=$(($(metric handshakes) - handshakes))
      errors=$(metric decrypt_errors)
    fi
    kill -TERM "$link_pid"
    wait "$link_pid"
    sent=$(sed -n 's/.*received=\([0-9]*\).*/\1/p' "$dir/link.out")
    dups=$(sed -n 's/.*duplicated=\([0-9]*\).*/\1/p' "$dir/link.out")
    printf '%-6s %-5s %8s %6s %9s %7s %8s %6s %9s %6s\n' "$hub" "$round" "$mbit" "$retr" "$lost" "$rtt" \
      "$sent" "$dups" "$errors" "$handshakes"
    echo "$hub $mbit $retr $lost $rtt $sent $dups $errors $handshakes" >>"$results"
    if [ "$lost" -ge "$pings" ]; then
      fail "every ping c1 -> $hub hub was lost under faults"
    fi
    if [ "$hub" = node ] && [ "$errors" -gt $((dups + sent / 100 + 10)) ]; then
      fail "$errors decrypt errors for $dups duplicates among $sent datagrams"
    fi
    if [ "$hub" = node ] && [ "$handshakes" -gt 2 ]; then
      fail "$handshakes handshakes during one transfer under faults"
    fi
    stop_all
  done
done
load_note

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
print("\nmedians      Mbit/s  retr  ping_lost  rtt_ms  c1_datagrams  duplicates  decrypt_errors")
for hub in ("node", "wg-go"):
    r = [x for x in rows if x[0] == hub]
    if not r: continue
    m = lambda c: statistics.median(float(x[c]) for x in r)
    errs = "%.0f" % m(7) if hub == "node" else "-"
    print("%-10s %8.2f %5.0f %10.0f %7.1f %13.0f %11.0f %15s" % (hub, m(1), m(2), m(3), m(4), m(5), m(6), errs))
PY
