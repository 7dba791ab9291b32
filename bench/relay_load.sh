#!/usr/bin/env bash
# Relay load: 1,000 registered connections exchanging 1,400-byte frames in pairs, one further
# client past the connection cap, and the node's memory, threads and descriptors before, during
# and after (tests/tools/relay_load.py). The node runs in its own namespace, the relay on its
# loopback. CLIENTS (1000), SECONDS_RUN (10).
set -euo pipefail
source "$(dirname "$0")/../tests/e2e/lib/netns.bash"
e2e_init relay-load
src="$(cd "$(dirname "$0")/.." && pwd)"
secret="load-$$-$RANDOM"
n="vpnrl-$$"
new_ns "$n"
node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 0
private_key: $node_priv
dns_upstream: 127.0.0.1
relay:
  listen: 127.0.0.1:7000
YAML
node_start "$n" "$dir/node.yaml" RELAY_AUTH_SECRET="$secret"
wait_for 10 "the relay" grep -q '^\[vpn-relay\] listening on' "$node_log"
# One process may hold the 1,000 client sockets.
ulimit -n 4096
ip netns exec "$n" env RELAY_BRIDGE_SECRET="$secret" python3 "$src/tests/tools/relay_load.py" \
  --relay 127.0.0.1:7000 --pid "$node_pid" --clients "${CLIENTS:-1000}" --seconds "${SECONDS_RUN:-10}"
node_stop
