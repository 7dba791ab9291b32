# Shared pieces of the hub benchmarks (throughput.sh, handshake_flood.sh, loadgen.sh) and the
# loadgen end-to-end test: wireguard-go clients c1 (10.8.0.2) and c2 (10.8.0.3) around a hub
# (10.8.0.1) that is either vpn-server ("node") or wireguard-go ("wg-go"), the hub's CPU and memory,
# iperf3 and the load generator. Sourced after tests/e2e/lib/netns.bash and e2e_init, never run on
# its own.
#   hub_topology <prefix>          namespaces $h $c1 $c2 (names begin with prefix), veths, keys;
#                                  c1 and c2 are the hub's first peers
#   hub_peer <public key> <cidr>   one more peer of the hub (before start_hub)
#   start_hub node|wg-go           a fresh hub in $h; sets hub_pid ($hub_yaml: more top-level
#                                  settings of the node, e.g. a control section; $hub_address:
#                                  its address, default 10.8.0.1/24; hub_env: VAR=value words
#                                  for its environment)
#   start_client <ns> <key file> <ip> <endpoint>   a fresh wireguard-go client; sets client_if
#   start_clients                  fresh c1 and c2, and waits until they reach the hub and each other
#   iperf3_server <ns> <address>   an iperf3 server bound to a VPN address, once it listens
#   iperf3_run <ns> <target> <seconds>   prints "<Mbit/s> <bytes> <retransmits> <mean TCP rtt ms>"
#   stop_all                       ends the hub and everything started since start_hub
#   cpu_ticks <pid>, rss_kib <pid>, hz
#   ping_p50 <file>                the median round trip (ms) of the replies in ping's output
# The load generator (bench/loadgen.cc): pair j is a sender 10.8.0.(10+2j) at 192.168.161.(10+j) in
# $c1 and a receiver 10.8.0.(11+2j) at 192.168.162.(10+j) in $c2: each peer its own host.
#   loadgen_setup <pairs>          keys for so many pairs ($dir/loadgen.keys; public keys kept) and
#                                  the peers' addresses
#   loadgen_peers <pairs>          the hub's peers become the first <pairs> pairs (before start_hub)
#   loadgen_run <pairs> <size> <seconds> [loadgen options...]   one run against the hub ($hub_pid);
#                                  prints the generator's line of name=value figures
hub_topology() {
  hub_prefix=$1
  h="$1-h-$$"
  c1="$1-a-$$"
  c2="$1-b-$$"
  new_ns "$h"
  new_ns "$c1"
  new_ns "$c2"
  veth "$c1" b1c 192.168.161.2/24 "$h" b1h 192.168.161.1/24
  veth "$c2" b2c 192.168.162.2/24 "$h" b2h 192.168.162.1/24
  ip netns exec "$h" sysctl -qw net.ipv4.ip_forward=1
  node_keys
  (umask 077 && echo "$node_priv" >"$dir/hub.key")
  k1="$dir/c1.key" k2="$dir/c2.key"
  new_key "$k1"
  new_key "$k2"
  hub_peers=()
  hub_peer "$(wg pubkey <"$k1")" 10.8.0.2/32
  hub_peer "$(wg pubkey <"$k2")" 10.8.0.3/32
}

hub_peer() { hub_peers+=("$1 $2"); }

hub_env=()
run_pids=()  # what stop_all ends: the hub, clients and servers of one run

start_hub() {  # node | wg-go
  local entry pub cidr
  if [ "$1" = node ]; then
    {
      printf 'address: %s\nlisten_port: 51820\nprivate_key: %s\n' "${hub_address:-10.8.0.1/24}" "$node_priv"
      printf 'dns_upstream: 192.168.161.2\n%s' "${hub_yaml:-}"
      printf 'peers:\n'
      for entry in "${hub_peers[@]}"; do
        read -r pub cidr <<<"$entry"
        printf '  - public_key: %s\n    allowed_ips: [%s]\n' "$pub" "$cidr"
      done
    } >"$dir/node.yaml"
    node_start "$h" "$dir/node.yaml" "${hub_env[@]}"
    hub_pid=$node_pid
  else
    local ifname="${hub_prefix}wgh$RANDOM" args=()
    ip netns exec "$h" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname" >/dev/null 2>&1 &
    hub_pid=$!
    pids+=("$hub_pid")
    wait_for 10 "hub $ifname" test -S "/var/run/wireguard/$ifname.sock"
    for entry in "${hub_peers[@]}"; do
      read -r pub cidr <<<"$entry"
      args+=(peer "$pub" allowed-ips "$cidr")
    done
    ip netns exec "$h" wg set "$ifname" private-key "$dir/hub.key" listen-port 51820 "${args[@]}"
    ip -n "$h" addr add 10.8.0.1/24 dev "$ifname"
    ip -n "$h" link set "$ifname" mtu 1420 up
  fi
  run_pids=("$hub_pid")
}

start_client() {  # ns key-file ip endpoint
  client_if="${hub_prefix}wg$RANDOM"
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$client_if" >/dev/null 2>&1 &
  run_pids+=($!)
  pids+=($!)
  wait_for 10 "client $client_if" test -S "/var/run/wireguard/$client_if.sock"
  ip netns exec "$1" wg set "$client_if" private-key "$2" peer "$(wg pubkey <"$dir/hub.key")" \
    endpoint "$4" allowed-ips 10.8.0.0/24
  ip -n "$1" addr add "$3/24" dev "$client_if"
  ip -n "$1" link set "$client_if" up
}

start_clients() {
  start_client "$c1" "$k1" 10.8.0.2 192.168.161.1:51820
  start_client "$c2" "$k2" 10.8.0.3 192.168.162.1:51820
  wait_for 20 "c1 -> hub" ping_ok "$c1" 10.8.0.1
  wait_for 20 "c2 -> hub" ping_ok "$c2" 10.8.0.1  # the hub learns c2's endpoint
  wait_for 20 "c1 -> c2" ping_ok "$c1" 10.8.0.3
}

iperf3_server() {  # ns address: binds a VPN address, which exists only once the client is up
  ip netns exec "$1" iperf3 -s -B "$2" >/dev/null 2>&1 &
  run_pids+=($!)
  pids+=($!)
  wait_for 10 "iperf3 server on $2" sh -c "ip netns exec '$1' ss -tln | grep -q '$2:5201'"
}

iperf3_run() {  # ns target seconds
  local json
  json=$(ip netns exec "$1" iperf3 -c "$2" -t "$3" -J)
  python3 -c '
import json, sys
doc = json.loads(sys.argv[1])
if "error" in doc: sys.exit("iperf3: " + doc["error"])
end = doc["end"]
r = end["sum_received"]
rtts = [s["sender"]["mean_rtt"] for s in end["streams"] if "mean_rtt" in s["sender"]]
rtt = sum(rtts) / len(rtts) / 1000 if rtts else float("nan")
print("%.1f %d %d %.2f" % (r["bits_per_second"] / 1e6, r["bytes"], end["sum_sent"].get("retransmits", 0), rtt))
' "$json"
}

stop_all() {
  local p
  for p in "${run_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${run_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  run_pids=()
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
ping_p50() {
  python3 -c 'import re, statistics, sys
t = [float(x) for x in re.findall(r"time=([0-9.]+)", open(sys.argv[1]).read())]
print("%.2f" % statistics.median(t) if t else "nan")' "$1"
}

loadgen_bin="${VPN_BUILD_DIR:-$(dirname "$bin")}/bench/loadgen"

loadgen_setup() {
  local i key
  for ((i = 0; i < $1; i++)); do
    ip -n "$c1" addr add "192.168.161.$((10 + i))/24" dev b1c
    ip -n "$c2" addr add "192.168.162.$((10 + i))/24" dev b2c
  done
  loadgen_pubs=()
  (umask 077 && : >"$dir/loadgen.keys")
  for ((i = 0; i < 2 * $1; i++)); do
    key=$(wg genkey)
    known_secret "loadgen key $i" "$key"
    echo "$key" >>"$dir/loadgen.keys"
    loadgen_pubs+=("$(wg pubkey <<<"$key")")
  done
}

loadgen_peers() {
  local i
  hub_peers=()
  for ((i = 0; i < 2 * $1; i++)); do hub_peer "${loadgen_pubs[i]}" "10.8.0.$((10 + i))/32"; done
}

loadgen_run() {  # pairs size seconds [options...]; the generator bounds its own phases, timeout all
  timeout -s TERM $(($3 + 90)) ip netns exec "$c1" "$loadgen_bin" --keys "$dir/loadgen.keys" \
    --hub-public "$node_pub" --send-to 192.168.161.1:51820 --recv-to 192.168.162.1:51820 \
    --recv-netns "$c2" --send-from 192.168.161.10 --recv-from 192.168.162.10 --pairs "$1" \
    --size "$2" --seconds "$3" --hub-pid "$hub_pid" "${@:4}"
}

# The value of <name> in a line of name=value figures.
figure() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
