# Shared pieces of the data-plane end-to-end scripts: namespaces, veth links, wireguard-go clients,
# the node, deadlines and clean-up. Sourced, never run on its own.
#   e2e_init <tag>                  temp dir, PID and namespace lists, the EXIT trap
#   new_ns <name>                   a namespace with lo up (removed by the trap)
#   netns_hosts <ns> <hosts lines>  /etc/netns/<ns>/hosts and a resolv.conf that resolves nothing
#                                   else (removed by the trap, /etc/netns too when it was made)
#   veth <nsA> <ifA> <cidrA> <nsB> <ifB> <cidrB>
#   wg_client <ns> <if> <cidr> <node_pub> <endpoint> <allowed> [listen_port]   sets client_pub
#                                   (an empty endpoint: the device waits to be contacted)
#   driver_start <ns> <tun> <cidr> <log> <args...>  tests/tools/wg_engine_driver with its TUN up,
#                                   sets driver_pid; driver_stop ends it
#   node_start <ns> <yaml> [VAR=value...]  runs the node (KORVEL_SELF_HOSTED=1), sets node_pid, node_log
#   wait_for <seconds> <what> <command...>
#   first_handshake <ns> <if> <target> <seconds>   seconds to a new device's first handshake
#   flood_setup <flood ns> <target ns>  a namespace for handshake floods (wg_flood) from spoofed
#                                   sources; flood_start, flood_stop, flood_counts (below)
#   The keys, tokens and secrets come from lib/secrets.bash; the trap keeps the captured output.
source "$(dirname "${BASH_SOURCE[0]}")/secrets.bash"
bin=$(readlink -f "${VPN_SERVER_BIN:-build/vpn-server}")
pids=()
namespaces=()
etc_dirs=()
made_netns_dir=0

e2e_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for p in "${namespaces[@]}"; do ip netns del "$p" 2>/dev/null || true; done
  for p in "${etc_dirs[@]}"; do rm -rf "$p"; done
  [ "$made_netns_dir" = 0 ] || rmdir /etc/netns 2>/dev/null || true
  keep_captured "$dir" "$tag" || echo "FAIL: could not keep the captured output" >&2
  rm -rf "$dir"
}

netns_hosts() {  # ns hosts-lines
  [ -d /etc/netns ] || made_netns_dir=1
  mkdir -p "/etc/netns/$1"
  etc_dirs+=("/etc/netns/$1")
  printf '127.0.0.1 localhost\n%s\n' "$2" >"/etc/netns/$1/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$1/resolv.conf"
}

e2e_init() {
  tag=$1
  dir=$(mktemp -d "/tmp/vpn-$tag.XXXXXX")
  trap e2e_cleanup EXIT
}

new_ns() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

veth() {  # nsA ifA cidrA nsB ifB cidrB
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

wait_for() {  # seconds what command...
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge "$deadline" ]; then
      echo "FAIL: timed out waiting for $what" >&2
      [ -n "${node_log:-}" ] && [ -f "$node_log" ] && sed 's/^/  node: /' "$node_log" >&2
      return 1
    fi
    sleep 0.1
  done
}

ping_ok() { ip netns exec "$1" ping -n -c 1 -W 1 "$2"; }

wg_client() {  # ns if cidr node_pub endpoint allowed [listen_port]
  local ns=$1 ifname=$2 cidr=$3 node_pub=$4 endpoint=$5 allowed=$6 port=${7:-0}
  local key="$dir/$ifname.key"  # made here unless the caller made it (to configure the node first)
  [ -f "$key" ] || new_key "$key"
  client_pub=$(wg pubkey <"$key")
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname" \
    >"$dir/$ifname.log" 2>&1 &
  pids+=($!)
  wait_for 10 "wireguard-go $ifname" ip -n "$ns" link show "$ifname"
  wait_for 10 "wireguard-go $ifname socket" test -S "/var/run/wireguard/$ifname.sock"
  ip netns exec "$ns" wg set "$ifname" private-key "$key" listen-port "$port" \
    peer "$node_pub" ${endpoint:+endpoint "$endpoint"} allowed-ips "$allowed"
  ip -n "$ns" addr add "$cidr" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
}

driver_tool="${VPN_BUILD_DIR:-$(dirname "$bin")}/tests/wg_engine_driver"

driver_start() {  # ns tun cidr log driver-args...
  local ns=$1 tun=$2 cidr=$3 log=$4
  shift 4
  ip netns exec "$ns" "$driver_tool" --tun "$tun" "$@" >"$log" 2>&1 &
  driver_pid=$!
  pids+=("$driver_pid")
  wait_for 10 "wg_engine_driver's $tun" ip -n "$ns" link show "$tun"
  ip -n "$ns" addr add "$cidr" dev "$tun"
  ip -n "$ns" link set "$tun" up
}

driver_stop() {
  kill "$driver_pid"
  wait "$driver_pid" || true
}

node_keys() {  # sets node_priv, node_pub
  new_key "$dir/node.key"
  node_priv=$(cat "$dir/node.key")
  node_pub=$(wg pubkey <<<"$node_priv")
}

# node_wrap: a command line the node runs under (e.g. setpriv), none by default.
node_wrap=()
node_start() {  # ns yaml [VAR=value...]: the node's environment is only these
  node_log="$dir/node.$RANDOM.log"
  ip netns exec "$1" "${node_wrap[@]}" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 "${@:3}" "$bin" "$2" >"$node_log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  wait_for 10 "the node's data plane" grep -q '^\[vpn\] data plane' "$node_log"
  node_tun=$(sed -n 's/^\[vpn\] data plane.*, tun \([^,]*\),.*/\1/p' "$node_log" | tail -1)
}

node_stop() {  # SIGTERM, wait for a clean exit (status 0)
  kill -TERM "$node_pid"
  local rc=0
  wait "$node_pid" || rc=$?
  [ "$rc" = 0 ] || { echo "FAIL: node exited with $rc" >&2; cat "$node_log" >&2; return 1; }
}

# Pings <target> from a device whose interface has not handshaken yet and prints the seconds from
# the first ping to a nonzero `wg show latest-handshakes`, or "none" when that takes longer than
# <seconds>.
first_handshake() {  # ns ifname target seconds
  local ns=$1 ifname=$2 limit=$4 start now hs out=none ping_pid
  start=$(date +%s.%N)
  ip netns exec "$ns" ping -n -q -i 0.2 -w "$limit" "$3" >/dev/null 2>&1 &
  ping_pid=$!
  pids+=("$ping_pid")
  while :; do
    hs=$(ip netns exec "$ns" wg show "$ifname" latest-handshakes | awk '{print $2}')
    now=$(date +%s.%N)
    if [ "${hs:-0}" != 0 ]; then
      out=$(awk -v a="$start" -v b="$now" 'BEGIN {printf "%.3f", b - a}')
      break
    fi
    awk -v a="$start" -v b="$now" -v l="$limit" 'BEGIN {exit !(b - a >= l)}' && break
    sleep 0.05
  done
  kill "$ping_pid" 2>/dev/null || true
  wait "$ping_pid" 2>/dev/null || true
  echo "$out"
}

# Handshake floods: wg_flood in its own namespace sends initiations to 192.168.164.1:51820 in the
# target namespace, each from another address of flood_net. The target routes flood_net back to
# the flood namespace, where it is local: replies to the spoofed sources end there, counted and
# dropped by iptables (dropped, so no ICMP goes back), and nothing leaves the namespaces.
flood_rate=${RATE:-20000}  # initiations per second
flood_net=10.99.0.0/16
flood_tool="${VPN_BUILD_DIR:-$(dirname "$bin")}/tests/wg_flood"

flood_setup() {  # flood-ns target-ns
  flood_ns=$1
  new_ns "$1"
  veth "$1" fls 192.168.164.2/24 "$2" flt 192.168.164.1/24
  ip -n "$2" route add "$flood_net" via 192.168.164.2
  ip -n "$1" route add local "$flood_net" dev lo
  ip netns exec "$1" iptables -A OUTPUT -s "$flood_net" -p udp
  # A cookie reply is 64 bytes of UDP payload, 92 bytes of IP.
  ip netns exec "$1" iptables -A INPUT -d "$flood_net" -m length --length 92 -j DROP
  ip netns exec "$1" iptables -A INPUT -d "$flood_net" -j DROP
}

flood_start() {  # kind target-public-key seconds (a bound; flood_stop ends it): sets flood_pid
  ip netns exec "$flood_ns" iptables -Z
  : >"$dir/flood.out"
  ip netns exec "$flood_ns" "$flood_tool" --target 192.168.164.1:51820 --sources "$flood_net" \
    --kind "$1" --public-key "$2" --rate "$flood_rate" --seconds "$3" >"$dir/flood.out" &
  flood_pid=$!
  pids+=("$flood_pid")
}

# Ends the flood and sets flood_report to wg_flood's report line. Fails when the flood had already
# reached its time bound (wg_flood reports only when it ends): what ran since may have run without it.
flood_stop() {
  local ended_early=0
  [ -s "$dir/flood.out" ] && ended_early=1
  kill -TERM "$flood_pid" 2>/dev/null || true
  wait "$flood_pid"  # in this shell, not a subshell: only the shell that started it may wait
  flood_report=$(cat "$dir/flood.out")
  if [ $ended_early = 1 ]; then
    echo "FAIL: the flood reached its time bound before it was stopped ($flood_report)" >&2
    return 1
  fi
}

# Counters of the flood namespace since flood_start:
# "<initiations> <their bytes> <replies> <reply bytes> <cookie replies>" (IP bytes).
flood_counts() {
  local out in
  out=$(ip netns exec "$flood_ns" iptables -nvxL OUTPUT | awk 'NR == 3 {print $1, $2}')
  in=$(ip netns exec "$flood_ns" iptables -nvxL INPUT |
    awk 'NR >= 3 {p += $1; b += $2} NR == 3 {c = $1} END {print p + 0, b + 0, c + 0}')
  echo "$out $in"
}
