#!/usr/bin/env bash
# STUN: the node's prober asks a silent server first (one failure per cycle, then the next server)
# and coturn's turnserver second, which reports the node's address as seen from its side.
#
#   ns node (vpn-server)                         ns stun
#   vsn 192.168.151.2 ──────── veth ──────── vss 192.168.151.1   turnserver -S on :3478
#   192.168.151.9:3478 (first in the list) has no host behind it: it never answers.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init stun

n="vpns-n-$$"
s="vpns-s-$$"
new_ns "$n"
new_ns "$s"
veth "$n" vsn 192.168.151.2/24 "$s" vss 192.168.151.1/24

ip netns exec "$s" turnserver -S -n --no-cli --no-tls --no-dtls --listening-ip=192.168.151.1 \
  --listening-port=3478 --pidfile="$dir/turn.pid" --log-file=stdout --simple-log \
  >"$dir/turn.log" 2>&1 &
pids+=($!)
wait_for 10 "turnserver listening" sh -c "ip netns exec '$s' ss -uln | grep -q '192.168.151.1:3478'"

node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 0
private_key: $node_priv
dns_upstream: 192.168.151.1
relay:
  listen: 127.0.0.1:0
  stun_servers: ["192.168.151.9:3478", "192.168.151.1:3478"]
  stun_interval_secs: 0
YAML
node_start "$n" "$dir/node.yaml"

wait_for 20 "a discovery" grep -q '^\[vpn-stun\] endpoint changed: None -> ' "$node_log"
line=$(grep -m1 '^\[vpn-stun\] endpoint changed: None -> ' "$node_log")
[[ "$line" =~ -\>\ 192\.168\.151\.2:[0-9]+$ ]] || { echo "FAIL: $line"; exit 1; }
echo "ok   turnserver gives the node its mapped address: ${line#*-> }"

# Interval 0: the next cycle starts at once; each costs one timeout on the silent server first.
wait_for 20 "a second cycle" sh -c "grep -c 'endpoint changed' '$node_log' | grep -qx '[2-9]'"
fails=$(grep -c '^\[vpn-stun\] 192.168.151.9:3478 failed$' "$node_log" || true)
changes=$(grep -c 'endpoint changed' "$node_log" || true)
first_fail=$(grep -n '192.168.151.9:3478 failed' "$node_log" | head -1 | cut -d: -f1)
first_change=$(grep -n 'endpoint changed' "$node_log" | head -1 | cut -d: -f1)
if [ "$first_fail" -lt "$first_change" ] && [ "$fails" -ge "$changes" ] &&
   ! grep -q '192.168.151.1:3478 failed\|all servers failed' "$node_log"; then
  echo "ok   the silent server fails once per cycle and the next server answers ($fails failures, $changes discoveries)"
else
  echo "FAIL: failures $fails, discoveries $changes"; cat "$node_log"; exit 1
fi
node_stop
