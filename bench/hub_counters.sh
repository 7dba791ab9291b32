#!/usr/bin/env bash
# Where packets are lost and where they wait, for one iperf3 run through a hub: wireguard-go clients
# c1 and c2 around vpn-server ("node") or wireguard-go ("wg-go"), as in bench/throughput.sh. Prints
# iperf3's figures (Mbit/s, TCP retransmissions), the median ping c1 -> TARGET during the run, the
# UDP and TCP drop counters of each namespace (nstat: UdpRcvbufErrors in a client's namespace are
# datagrams its wireguard-go could not take in time), the hub's UDP socket receive queue sampled
# every second (bytes in the kernel's accounting), and the hub's voluntary context switches.
#
# Run as root from the repository's top folder after building:  bash bench/hub_counters.sh
# Settings: HUBS ("node wg-go"), TARGET (10.8.0.3 = c2 through the hub; 10.8.0.1 = the hub),
# DURATION seconds (10), VPN_SERVER_BIN (build/vpn-server). Traffic stays inside the script's
# namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/e2e/lib/netns.bash
source bench/lib/hubs.bash
e2e_init hub-counters
target=${TARGET:-10.8.0.3}
duration=${DURATION:-10}
hub_topology hcnt

switches() { cat /proc/"$hub_pid"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
counters() {  # ns label
  ip netns exec "$1" nstat 2>/dev/null | awk -v ns="$2" '/^(Udp|Tcp)/ && $1 ~ /Errors|Retrans|Drop|Prune/ {printf "  %-3s %-28s %s\n", ns, $1, $2}' || true
}

for hub in ${HUBS:-node wg-go}; do
  start_hub "$hub"
  start_clients
  iperf3_server "$c2" 10.8.0.3
  iperf3_server "$h" 10.8.0.1
  for ns in "$h" "$c1" "$c2"; do ip netns exec "$ns" nstat -n >/dev/null 2>&1 || true; done
  (sleep 1 && ip netns exec "$c1" ping -n -c $(((duration - 2) * 10)) -i 0.1 "$target" >"$dir/pings") &
  ping_pid=$!
  (for _ in $(seq 2 "$((duration - 1))"); do
     sleep 1
     ip netns exec "$h" ss -uamn 'sport = :51820' | awk '$1 == "UNCONN" {printf "%s ", $2}'
   done >"$dir/queue") &
  queue_pid=$!
  before=$(switches)
  read -r mbit _ retr _ < <(iperf3_run "$c1" "$target" "$duration")
  after=$(switches)
  wait "$ping_pid" "$queue_pid" || true
  ping=$(ping_p50 "$dir/pings")
  echo "$hub c1 -> $target: $mbit Mbit/s, $retr retransmissions, ping p50 $ping ms," \
    "$((after - before)) voluntary context switches of the hub"
  echo "  hub socket receive queue, bytes, once a second: $(cat "$dir/queue")"
  counters "$h" hub
  counters "$c1" c1
  counters "$c2" c2
  stop_all
done
