#!/usr/bin/env bash
# Handshakes under a flood: while a flood namespace sends the node 20,000 (RATE) WireGuard
# initiations per second, each from another spoofed address of 10.99.0.0/16, a device that never
# talked to the node completes its first handshake within a deadline and the established clients
# still reach each other through the node. Cases (KINDS picks the floods, default "junk mac1"):
#   none   no flood, 3 s: the yardstick
#   junk   initiation layout with a wrong mac1, 3 s
#   mac1   mac1 valid for the node's key, random ephemeral, 15 s: one cookie round, as wireguard-go
#          sends its initiation again after 5 s, with mac2 once it has a cookie
# Each flood must reach the node's UDP socket with correct checksums, and no more bytes may go back
# to the spoofed sources than the flood sent (counted in the flood namespace).
#
#   ns c1 (wg 10.8.0.2)   b1c ── veth ── b1h 192.168.161.1 ┐             ┌ b2h 192.168.162.1 ── veth ── b2c  ns c2 (wg 10.8.0.3)
#                                                          ns node (vpn-server 10.8.0.1, :51820)
#   ns dev (10.8.0.4..6)  b3c ── veth ── b3h 192.168.163.1 ┘             └ flt 192.168.164.1 ── veth ── fls  ns flood (wg_flood)
#   ns dev holds one new device per case. The node routes 10.99.0.0/16 to ns flood, where it is
#   local: replies to the spoofed sources are counted and dropped there.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init flood
[ -x "$flood_tool" ] || { echo "FAIL: no $flood_tool" >&2; exit 1; }

n="fle-n-$$"
c1="fle-a-$$"
c2="fle-b-$$"
d="fle-d-$$"
new_ns "$n"
new_ns "$c1"
new_ns "$c2"
new_ns "$d"
veth "$c1" b1c 192.168.161.2/24 "$n" b1h 192.168.161.1/24
veth "$c2" b2c 192.168.162.2/24 "$n" b2h 192.168.162.1/24
veth "$d" b3c 192.168.163.2/24 "$n" b3h 192.168.163.1/24
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1
flood_setup "fle-f-$$" "$n"

cases=("none 3")
for kind in ${KINDS:-junk mac1}; do
  case $kind in
    junk) cases+=("junk 3") ;;
    mac1) cases+=("mac1 15") ;;
    *) echo "FAIL: unknown flood kind $kind" >&2; exit 1 ;;
  esac
done

node_keys
wg_client "$c1" "flea$$" 10.8.0.2/24 "$node_pub" 192.168.161.1:51820 10.8.0.0/24
c1_pub=$client_pub
wg_client "$c2" "fleb$$" 10.8.0.3/24 "$node_pub" 192.168.162.1:51820 10.8.0.0/24
c2_pub=$client_pub
# One new device per case; the node knows their keys from the start.
device_peers=
for i in "${!cases[@]}"; do
  new_key "$dir/fled$i$$.key"
  device_peers+="  - public_key: $(wg pubkey <"$dir/fled$i$$.key")
    allowed_ips: [10.8.0.$((4 + i))/32]
"
done
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
dns_upstream: 192.168.161.2
peers:
  - public_key: $c1_pub
    allowed_ips: [10.8.0.2/32]
  - public_key: $c2_pub
    allowed_ips: [10.8.0.3/32]
$device_peers
YAML
node_start "$n" "$dir/node.yaml"
wait_for 20 "c1 -> node" ping_ok "$c1" 10.8.0.1
wait_for 20 "c2 -> node" ping_ok "$c2" 10.8.0.1
wait_for 20 "c1 -> c2 through the node" ping_ok "$c1" 10.8.0.3
echo "ok   c1 and c2 reach each other through the node"

# Datagrams that reached the node's UDP layer ("<delivered or dropped for a full buffer> <bad
# checksums>"), from the kernel's counters in the node's namespace.
udp_in() {
  NSTAT_HISTORY="$dir/nstat" ip netns exec "$n" nstat -asz UdpInDatagrams UdpInErrors UdpInCsumErrors |
    awk '$1 == "UdpInDatagrams" || $1 == "UdpInErrors" {s += $2} $1 == "UdpInCsumErrors" {c = $2}
         END {print s + 0, c + 0}'
}
flood_under_way() {
  local sent
  read -r sent _ < <(flood_counts)
  [ "$sent" -ge $((flood_rate / 10)) ]
}

for i in "${!cases[@]}"; do
  read -r kind limit <<<"${cases[$i]}"
  what="no flood"
  [ "$kind" = none ] || what="a $kind flood of $flood_rate initiations/s"
  if [ "$kind" != none ]; then
    read -r udp_before _ < <(udp_in)
    flood_start "$kind" "$node_pub" $((limit + 60))
    wait_for 5 "the $kind flood under way" flood_under_way
  fi

  ifname="fled$i$$"
  wg_client "$d" "$ifname" "10.8.0.$((4 + i))/24" "$node_pub" 192.168.163.1:51820 10.8.0.0/24
  device_pid=${pids[-1]}
  took=$(first_handshake "$d" "$ifname" 10.8.0.1 "$limit")
  if [ "$took" = none ]; then
    echo "FAIL: a new device had no first handshake with the node within ${limit}s under $what" >&2
    exit 1
  fi
  echo "ok   a new device's first handshake under $what took ${took}s (limit ${limit}s)"
  wait_for 5 "c1 -> c2 under $what" ping_ok "$c1" 10.8.0.3
  echo "ok   c1 still reaches c2 through the node under $what"
  kill "$device_pid"
  wait "$device_pid" || true

  [ "$kind" = none ] && continue
  flood_stop
  read -r sent sent_bytes replies reply_bytes _ < <(flood_counts)
  read -r udp_after bad_checksums < <(udp_in)
  received=$((udp_after - udp_before))
  if [ "$bad_checksums" != 0 ] || [ "$received" -lt $((sent / 2)) ]; then
    echo "FAIL: the node's UDP layer saw $received of $sent flood datagrams, $bad_checksums with bad checksums ($flood_report)" >&2
    exit 1
  fi
  if [ "$reply_bytes" -gt "$sent_bytes" ]; then
    echo "FAIL: $reply_bytes bytes ($replies datagrams) went back to the spoofed sources for $sent_bytes bytes of $kind flood" >&2
    exit 1
  fi
  echo "ok   $kind flood: $sent initiations ($sent_bytes bytes) reached the node, $replies replies ($reply_bytes bytes) went back"
done
