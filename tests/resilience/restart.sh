#!/usr/bin/env bash
# Restarts: the hub is killed with SIGKILL and started again while two wireguard-go clients keep
# pinging it (every 0.1 s); per client, the seconds from the kill to its first answered ping
# afterwards. The hub has no state of the sessions after the restart: each client's traffic flows
# again once its own wireguard-go gives up on the old session (no answer for 15 s) and handshakes
# anew, so the figures are compared with a wireguard-go hub restarted the same way.
#
#   ns c1 (wg 10.8.0.2) ── veth ── ns hub (10.8.0.1, vpn-server or wireguard-go) ── veth ── ns c2 (wg 10.8.0.3)
#
# It fails when a client's traffic does not flow again within LIMIT seconds of the kill.
# (That the exit node's NAT rules are installed exactly once after a restart is checked by
# tests/e2e/exit_node.sh.)
#
# Run as root from the repository's top folder after building:  bash tests/resilience/restart.sh
# Settings: ROUNDS (3: node, wg-go, node, wg-go, ...), HUBS ("node wg-go"), LIMIT (30 s),
# SHORT=1 (the test command's form: one restart of the node).
set -euo pipefail
cd "$(dirname "$0")/../.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/resilience/lib.bash
e2e_init resil-restart
rounds=${ROUNDS:-3}
hubs=${HUBS:-node wg-go}
limit=${LIMIT:-30}
[ "$short" = 1 ] && rounds=1 hubs=node

hub_topology rr

now() { date +%s.%N; }

# First answered ping after <time> in a `ping -D` log: prints the seconds since <time>, or nothing.
back_after() {  # log time
  awk -v t="$2" '/bytes from/ { s = substr($1, 2, length($1) - 2) + 0; if (s > t) { printf "%.2f", s - t; exit } }' "$1"
}

is_back() { [ -n "$(back_after "$1" "$2")" ]; }

results="$dir/results"
: >"$results"
printf '%-6s %-5s %10s %10s %10s\n' hub round start_s c1_back_s c2_back_s
for round in $(seq 1 "$rounds"); do
  for hub in $hubs; do
    start_hub "$hub"
    start_clients
    for c in c1 c2; do
      ns=${!c}
      ip netns exec "$ns" ping -D -n -i 0.1 -W 1 -w $((limit + 30)) 10.8.0.1 >"$dir/$c.ping" 2>&1 &
      run_pids+=($!)
      pids+=($!)
    done
    sleep 1
    kept=("${run_pids[@]:1}")  # the clients and pings outlive the hub
    killed_at=$(now)
    kill -KILL "$hub_pid"
    wait "$hub_pid" 2>/dev/null || true
    start_hub "$hub"
    started=$(awk -v a="$killed_at" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}')
    run_pids+=("${kept[@]}")
    back=()
    for c in c1 c2; do
      wait_for $((limit + 1)) "$c's traffic after the restart of $hub" \
        is_back "$dir/$c.ping" "$killed_at" || exit 1
      back+=("$(back_after "$dir/$c.ping" "$killed_at")")
    done
    printf '%-6s %-5s %10s %10s %10s\n' "$hub" "$round" "$started" "${back[0]}" "${back[1]}"
    echo "$hub $started ${back[*]}" >>"$results"
    for b in "${back[@]}"; do
      if awk -v b="$b" -v l="$limit" 'BEGIN {exit !(b > l)}'; then
        fail "a client's traffic came back ${b}s after the $hub hub was killed (limit ${limit}s)"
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
    back = [float(v) for x in r for v in x[2:]]
    print("%-6s restarts %d: start %.2f s (median), traffic back after %.2f s median, %.2f s max (both clients)"
          % (hub, len(r), statistics.median(float(x[1]) for x in r), statistics.median(back), max(back)))
PY
