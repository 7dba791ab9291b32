#!/usr/bin/env bash
# Junk from a known endpoint: while c1 sends iperf3 TCP to c2 through the node, a raw sender in
# c1's namespace sends the node undecryptable transport messages (tests/tools/wg_flood --kind
# transport, 1200 bytes, random receiver index, counter and ciphertext) from c1's own address and
# port, as fast as it can. The node takes each for c1's (the endpoint is c1's), and each costs a
# failed open and one `decrypt_errors`.
#
#   ns c1 (wg 10.8.0.2, + wg_flood)  ── veth ── ns hub (vpn-server 10.8.0.1) ── veth ── ns c2 (wg 10.8.0.3)
#
# Per round: iperf3 c1 -> c2 without junk, then with junk; the node's RSS (sampled every 0.5 s),
# `decrypt_errors` and a ping c1 -> c2 under junk. It fails when the junk did not reach the node
# as c1's, when the node's RSS grew by more than the inbound queue's bound allows (16 MiB of
# datagrams, plus 16 MiB for the reader's buffers and the allocator), or when c1's traffic stopped.
# Prints Mbit/s (with TCP's retransmissions and mean round trip) with and without junk, their
# ratio, junk datagrams sent, and RSS.
#
# Run as root from the repository's top folder after building:  bash tests/resilience/junk_endpoint.sh
# The same runs against a wireguard-go hub, alternating, for comparison.
# Settings: ROUNDS (3), DURATION seconds per iperf3 run (10), RATE junk datagrams per second
# (10,000,000: as fast as the sender goes), HUBS ("node wg-go"), SHORT=1 (the test command's form:
# 2 s of junk on the node, without the run that has none), JUNK_PORT (51820, the hub's port; a
# closed port such as 51999 is the control: the same junk costs the machine the same sending and
# the kernel's receive, but no hub sees it, so what c1 loses then is the machine's share; the
# decrypt-error check is skipped).
set -euo pipefail
cd "$(dirname "$0")/../.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/resilience/lib.bash
e2e_init resil-junk
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
hubs=${HUBS:-node wg-go}
phases="off on"
[ "$short" = 1 ] && rounds=1 duration=2 hubs=node phases=on
rate=${RATE:-10000000}
junk_port=${JUNK_PORT:-51820}
rss_slack_kib=$((32 << 10))
[ -x "$flood_tool" ] || fail "no $flood_tool: build first"

hub_topology rj
control_yaml 9181

results="$dir/results"
: >"$results"
printf '%-6s %-5s %-4s %9s %8s %7s %9s %12s %12s %12s\n' hub round junk Mbit/s retrans rtt_ms ping_lost junk_sent decrypt_err rss_kib_max
for round in $(seq 1 "$rounds"); do
 for hub in $hubs; do
  start_hub "$hub"
  start_client "$c1" "$k1" 10.8.0.2 192.168.161.1:51820
  c1_port=$(ip netns exec "$c1" wg show "$client_if" listen-port)
  start_client "$c2" "$k2" 10.8.0.3 192.168.162.1:51820
  wait_for 20 "c1 -> hub" ping_ok "$c1" 10.8.0.1
  wait_for 20 "c2 -> hub" ping_ok "$c2" 10.8.0.1
  wait_for 20 "c1 -> c2" ping_ok "$c1" 10.8.0.3
  iperf3_server "$c2" 10.8.0.3
  for junk in $phases; do
    rss_before=$(rss_kib "$hub_pid")
    : >"$dir/rss"
    ( while :; do rss_kib "$hub_pid" >>"$dir/rss"; sleep 0.5; done ) &
    sampler=$!
    pids+=("$sampler")
    errors_before=0
    [ "$hub" = node ] && errors_before=$(metric decrypt_errors)
    sent=0 secs=1
    if [ "$junk" = on ]; then
      ip netns exec "$c1" "$flood_tool" --target "192.168.161.1:$junk_port" --source "192.168.161.2:$c1_port" \
        --kind transport --rate "$rate" --seconds $((duration + 30)) \
        >"$dir/junk.out" &
      flood_pid=$!
      pids+=("$flood_pid")
      sleep 0.5
    fi
    read -r mbit _ retrans rtt < <(iperf3_run "$c1" 10.8.0.3 "$duration") ||
      fail "iperf3 c1 -> c2 did not complete with junk $junk"
    lost=$(ip netns exec "$c1" ping -n -q -c 10 -i 0.1 -W 1 10.8.0.3 |
      awk '/packets transmitted/ {print $1 - $4}')
    if [ "$junk" = on ]; then
      kill -TERM "$flood_pid"
      wait "$flood_pid"
      sent=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' "$dir/junk.out")
      secs=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$dir/junk.out")
    fi
    kill "$sampler"
    wait "$sampler" 2>/dev/null || true
    errors=-
    [ "$hub" = node ] && errors=$(($(metric decrypt_errors) - errors_before))
    rss_max=$(sort -n "$dir/rss" | tail -1)
    printf '%-6s %-5s %-4s %9s %8s %7s %9s %12s %12s %12s\n' "$hub" "$round" "$junk" "$mbit" "$retrans" "$rtt" \
      "$lost" "$sent" "$errors" "$rss_max"
    echo "$hub $junk $mbit $sent $errors $rss_before $rss_max $secs" >>"$results"
    [ "$hub" = node ] || continue  # the wireguard-go hub is measured beside, not judged
    if [ "$lost" -ge 10 ]; then
      fail "c1 -> c2 lost every ping with junk $junk"
    fi
    if [ "$junk" = on ] && [ "$junk_port" = 51820 ] &&
      [ "$errors" -lt $((sent / 100)) ]; then
      fail "$errors decrypt errors for $sent junk datagrams: the junk did not reach the node as c1's"
    fi
    if [ "$rss_max" -gt $((rss_before + rss_slack_kib)) ]; then
      fail "the node's RSS grew from $rss_before KiB to $rss_max KiB with junk $junk"
    fi
  done
  stop_all
 done
done
load_note

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
for hub in ("node", "wg-go"):
    r = [x for x in rows if x[0] == hub]
    if not r: continue
    med = lambda k, c: statistics.median([float(x[c]) for x in r if x[1] == k] or [float("nan")])
    off, on = med("off", 2), med("on", 2)
    per_s = lambda c: statistics.median(float(x[c]) / float(x[7]) for x in r if x[1] == "on")
    errs = "-" if hub != "node" else "%.0f" % per_s(4)
    print("%-6s median Mbit/s c1 -> c2: without junk %.1f, with junk %.1f (%.0f%% kept); junk %.0f datagrams/s"
          " sent, %s decrypt errors/s; RSS before %d KiB, max %d KiB"
          % (hub, off, on, 100 * on / off, per_s(3), errs,
             min(int(x[5]) for x in r), max(int(x[6]) for x in r)))
PY
