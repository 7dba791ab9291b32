# Shared pieces of the data-plane end-to-end scripts: namespaces, veth links, wireguard-go clients,
# the node, deadlines and clean-up. Sourced, never run on its own.
#   e2e_init <tag>                  temp dir, PID and namespace lists, the EXIT trap
#   new_ns <name>                   a namespace with lo up (removed by the trap)
#   veth <nsA> <ifA> <cidrA> <nsB> <ifB> <cidrB>
#   wg_client <ns> <if> <cidr> <node_pub> <endpoint> <allowed> [listen_port]   sets client_pub
#   node_start <ns> <yaml>          runs the node (KORVEL_SELF_HOSTED=1), sets node_pid, node_log
#   wait_for <seconds> <what> <command...>
bin=$(readlink -f "${VPN_SERVER_BIN:-build/vpn-server}")
pids=()
namespaces=()

e2e_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for p in "${namespaces[@]}"; do ip netns del "$p" 2>/dev/null || true; done
  rm -rf "$dir"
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
  local key="$dir/$ifname.key"
  (umask 077 && wg genkey >"$key")
  client_pub=$(wg pubkey <"$key")
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname" \
    >"$dir/$ifname.log" 2>&1 &
  pids+=($!)
  wait_for 10 "wireguard-go $ifname" ip -n "$ns" link show "$ifname"
  wait_for 10 "wireguard-go $ifname socket" test -S "/var/run/wireguard/$ifname.sock"
  ip netns exec "$ns" wg set "$ifname" private-key "$key" listen-port "$port" \
    peer "$node_pub" endpoint "$endpoint" allowed-ips "$allowed"
  ip -n "$ns" addr add "$cidr" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
}

node_keys() {  # sets node_priv, node_pub
  local out
  out=$("$bin" --genkey 2>&1)
  node_priv=$(sed -n 's/^Private: //p' <<<"$out")
  node_pub=$(sed -n 's/^Public:  //p' <<<"$out")
}

node_start() {  # ns yaml
  node_log="$dir/node.$RANDOM.log"
  ip netns exec "$1" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 "$bin" "$2" >"$node_log" 2>&1 &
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
