#!/usr/bin/env bash
# The hub load generator against the node, briefly: one peer pair completes its handshakes with the
# node, and its 1,400-byte and 64-byte inner packets come through the node, each checked whole
# (addresses, checksums, sequence number, pattern). Fails when nothing is delivered or anything
# arrives corrupted. Then the hub's kernel rewrites the DSCP of what it forwards (iptables, in the
# hub's namespace): the receivers must count every packet as bad. bench/loadgen.sh measures with the
# same pieces.
#
#   ns send (loadgen sender)   b1c 192.168.161.2 ── veth ── b1h ┐
#                                                        ns hub (vpn-server 10.8.0.1, :51820)
#   ns recv (loadgen receiver) b2c 192.168.162.2 ── veth ── b2h ┘
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/e2e/lib/netns.bash
source bench/lib/hubs.bash
e2e_init loadgen
[ -x "$loadgen_bin" ] || { echo "FAIL: no $loadgen_bin (a VPN_BENCH build)" >&2; exit 1; }

hub_topology lgs
loadgen_setup 1
loadgen_peers 1
start_hub node
for size in 1400 64; do
  line=$(loadgen_run 1 "$size" 2 --warmup 0.5) || {
    echo "FAIL: the load generator failed with $size-byte packets" >&2
    sed 's/^/  node: /' "$node_log" >&2
    exit 1
  }
  echo "$size bytes: $line"
  if [ "$(figure delivered "$line")" = 0 ]; then
    echo "FAIL: no $size-byte packet came through the node" >&2
    exit 1
  fi
  for what in bad errors; do
    if [ "$(figure "$what" "$line")" != 0 ]; then
      echo "FAIL: $size-byte packets arrived corrupted or refused ($what)" >&2
      exit 1
    fi
  done
done

ip netns exec "$h" iptables -t mangle -A FORWARD -j DSCP --set-dscp 10
line=$(loadgen_run 1 1400 1 --warmup 0.2)
echo "altered by the hub: $line"
if [ "$(figure bad "$line")" = 0 ] || [ "$(figure delivered "$line")" != 0 ]; then
  echo "FAIL: packets the hub altered were not all counted as bad" >&2
  exit 1
fi
node_stop
echo "PASS"
