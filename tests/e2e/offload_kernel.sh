#!/usr/bin/env bash
# The offload module against the kernel: tests/tools/offload_bridge holds two TUN devices opened
# with the virtio-net header and offloads, one in each namespace, and forwards between them; the
# kernel hands it TSO (and USO) super-packets. In mode split every segment is written alone (the
# receiving kernel checks every checksum the splitter made); in mode coalesce the segments go
# through the coalescer and the kernel takes the super-packets it builds. In each mode: 4 MB of a
# known pattern by TCP each way over IPv4 and IPv6, and over each a UDP_SEGMENT burst and bursts
# of plain datagrams (one per send, which the kernel hands over one per read), to B and through B
# to C; the content must arrive intact (UDP: most of it, all of what comes unaltered and in
# order), no checksum error may be counted, super-packets must have been read, and in mode
# coalesce coalesced writes must have been made, UDP ones among them where the devices took UDP
# segmentation (coalesced_udp; of them coalesced_udp_plain joined plain datagrams, as many as the
# bridge found waiting in one turn). B delivers a super-packet to its own sockets without looking
# at the checksum seed; the link to C has transmit checksum offload off, so that there B's kernel
# cuts the super-packet and completes each checksum from the seed, and C checks them.
#
#   ns A: oba0 10.77.0.1/24 fd77::1/64 ─ offload_bridge ─ ns B: obb0 10.77.0.2/24 fd77::2/64
#                                                          obc0 10.78.0.1/24 fd78::1/64 (tx csum off)
#                                                            │ veth
#                                                         ns C: occ0 10.78.0.2/24 fd78::2/64
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/e2e/lib/netns.bash
e2e_init offload
bridge_bin=${VPN_BUILD_DIR:-build}/tests/offload_bridge
traffic=tests/tools/offload_traffic.py
[ -x "$bridge_bin" ] || { echo "FAIL: no $bridge_bin" >&2; exit 1; }
bytes=4000000
datagrams=400

a=offa$$
b=offb$$
c=offc$$
new_ns "$a"
new_ns "$b"
new_ns "$c"

# The receivers' checksum error counters: TCP (both families) and UDP, UDP over IPv6.
csum_errors() {  # ns
  ip netns exec "$1" awk '
    /^(Tcp|Udp):/ { if (!($1 in head)) { for (i = 2; i <= NF; i++) head[$1, i] = $i; head[$1] = 1 }
                    else for (i = 2; i <= NF; i++) if (head[$1, i] == "InCsumErrors") s += $i }
    END { print s + 0 }' /proc/net/snmp
  ip netns exec "$1" awk '$1 == "Udp6InCsumErrors" { print $2 }' /proc/net/snmp6
}

figure() { sed -n "s/^$1=//p" "$2"; }

# One burst of $datagrams from ns A to a server in ns B or C. A loaded machine may drop a datagram
# or two on the way; none may arrive altered or overtake another.
udp_burst() {  # mode sender server-ns server-addr port
  local mode=$1 sender=$2 ns_s=$3 addr_s=$4 port=$5 got intact reordered
  local out="$dir/$mode-$sender-$port.out"
  ip netns exec "$ns_s" timeout 30 python3 "$traffic" udp-server "$addr_s" "$port" "$datagrams" \
    >"$out" 2>&1 &
  local server=$!
  pids+=("$server")
  wait_for 15 "the UDP server" grep -q ready "$out" || { sed 's/^/  /' "$out" >&2; exit 1; }
  ip netns exec "$a" timeout 30 python3 "$traffic" "$sender" "$addr_s" "$port" "$datagrams"
  wait "$server"
  read -r got intact reordered < <(sed -n \
    's/^received=\([0-9]*\) intact=\([0-9]*\) reordered=\([0-9]*\)$/\1 \2 \3/p' "$out")
  echo "$mode: $sender -> $addr_s: $got of $datagrams datagrams, $intact intact," \
    "$reordered out of order"
  if [ "${got:-0}" -lt $((datagrams / 2)) ] || [ "$intact" != "$got" ] || [ "$reordered" != 0 ]; then
    echo "FAIL: $mode: $sender -> $addr_s: $(cat "$out")" >&2
    exit 1
  fi
}

# C behind B, over a veth whose B end completes checksums in software.
link_c() {
  veth "$b" obc0 10.78.0.1/24 "$c" occ0 10.78.0.2/24
  ip -n "$b" addr add fd78::1/64 dev obc0 nodad
  ip -n "$c" addr add fd78::2/64 dev occ0 nodad
  ip netns exec "$b" python3 "$traffic" tx-checksum-off obc0
  ip netns exec "$b" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  ip -n "$c" route add default via 10.78.0.1
  ip -n "$c" route add default via fd78::1
}

run_mode() {  # mode
  local mode=$1 out="$dir/bridge-$1.out" port=5000 addr_a addr_b addr_far
  "$bridge_bin" --ns-a "$a" --tun-a oba0 --ns-b "$b" --tun-b obb0 --mode "$mode" >"$out" 2>&1 &
  local bridge_pid=$!
  pids+=("$bridge_pid")
  wait_for 5 "the TUN devices" ip -n "$b" link show obb0
  ip -n "$a" addr add 10.77.0.1/24 dev oba0
  ip -n "$a" addr add fd77::1/64 dev oba0 nodad
  ip -n "$b" addr add 10.77.0.2/24 dev obb0
  ip -n "$b" addr add fd77::2/64 dev obb0 nodad
  ip -n "$a" link set oba0 up
  ip -n "$b" link set obb0 up
  ip -n "$a" route add 10.78.0.0/24 dev oba0
  ip -n "$a" route add fd78::/64 dev oba0
  wait_for 5 "IPv4 through the bridge" ping_ok "$a" 10.77.0.2
  wait_for 5 "IPv6 through the bridge" ping_ok "$a" fd77::2
  wait_for 5 "IPv4 through B" ping_ok "$a" 10.78.0.2
  wait_for 5 "IPv6 through B" ping_ok "$a" fd78::2

  for pair in "10.77.0.1 10.77.0.2 10.78.0.2" "fd77::1 fd77::2 fd78::2"; do
    read -r addr_a addr_b addr_far <<<"$pair"
    for dir_ in "$a $addr_a $b $addr_b" "$b $addr_b $a $addr_a"; do
      read -r ns_c addr_c ns_s addr_s <<<"$dir_"
      port=$((port + 1))
      ip netns exec "$ns_s" timeout 30 python3 "$traffic" tcp-server "$addr_s" "$port" "$bytes" \
        >"$dir/$mode-server-$port.out" 2>&1 &
      local server=$!
      wait_for 15 "the TCP server" grep -q ready "$dir/$mode-server-$port.out" ||
        { sed 's/^/  /' "$dir/$mode-server-$port.out" >&2; exit 1; }
      if ! ip netns exec "$ns_c" timeout 30 python3 "$traffic" tcp-client "$addr_s" "$port" \
          "$bytes" >"$dir/$mode-client-$port.out" 2>&1 || ! wait "$server"; then
        echo "FAIL: $mode: TCP $addr_c <-> $addr_s" >&2
        sed 's/^/  /' "$dir/$mode-client-$port.out" "$dir/$mode-server-$port.out" >&2
        exit 1
      fi
    done
    for sender in udp-gso udp-plain; do
      port=$((port + 1))
      udp_burst "$mode" "$sender" "$b" "$addr_b" "$port"
      port=$((port + 1))
      udp_burst "$mode" "$sender" "$c" "$addr_far" "$port"
    done
  done

  kill -TERM "$bridge_pid"
  wait "$bridge_pid" || true
  echo "$mode: $(tr '\n' ' ' <"$out")"
  local errors
  errors=$( (csum_errors "$a"; csum_errors "$b"; csum_errors "$c") |
    awk '{ s += $1 } END { print s + 0 }')
  if [ "$errors" != 0 ]; then
    echo "FAIL: $mode: $errors checksum errors counted by the receivers" >&2
    exit 1
  fi
  if [ "$(figure write_errors "$out")" != 0 ] || [ "$(figure malformed "$out")" != 0 ]; then
    echo "FAIL: $mode: the kernel refused writes or handed over reads the splitter refused" >&2
    exit 1
  fi
  local super
  super=$(($(figure super_tcp4 "$out") + $(figure super_tcp6 "$out")))
  if [ "$super" = 0 ]; then
    echo "FAIL: $mode: the kernel handed over no TCP super-packet" >&2
    exit 1
  fi
  if [ "$(figure offloads "$out")" = 0x67 ] && [ "$(figure super_udp "$out")" = 0 ]; then
    echo "FAIL: $mode: UDP segmentation offered but no UDP super-packet read" >&2
    exit 1
  fi
  if [ "$mode" = coalesce ] && [ "$(figure coalesced "$out")" = 0 ]; then
    echo "FAIL: coalesce: no coalesced write" >&2
    exit 1
  fi
  if [ "$mode" = coalesce ] && [ "$(figure offloads "$out")" = 0x67 ] &&
      [ "$(figure coalesced_udp "$out")" = 0 ]; then
    echo "FAIL: coalesce: UDP segmentation offered but no coalesced UDP write" >&2
    exit 1
  fi
  # The devices go with the bridge; the counters start again with the next mode's namespaces.
  wait_for 5 "the devices to go" bash -c "! ip -n $b link show obb0"
}

link_c
run_mode split
for ns in "$a" "$b" "$c"; do ip netns del "$ns"; done
for ns in "$a" "$b" "$c"; do new_ns "$ns"; done
link_c
run_mode coalesce
echo "PASS"
