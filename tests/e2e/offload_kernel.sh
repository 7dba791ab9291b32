#!/usr/bin/env bash
# The offload module against the kernel: tests/tools/offload_bridge holds two TUN devices opened
# with the virtio-net header and offloads, one in each namespace, and forwards between them; the
# kernel hands it TSO (and USO) super-packets. In mode split every segment is written alone (the
# receiving kernel checks every checksum the splitter made); in mode coalesce the segments go
# through the coalescer and the kernel takes the super-packets it builds. In each mode: 4 MB of a
# known pattern by TCP each way over IPv4 and IPv6 and a UDP_SEGMENT burst over each; the content
# must arrive intact (UDP: most of it, all of what comes unaltered), no checksum error may be counted, super-packets must have been read, and in
# mode coalesce coalesced writes must have been made.
#
#   ns A: oba0 10.77.0.1/24 fd77::1/64 ─ offload_bridge ─ ns B: obb0 10.77.0.2/24 fd77::2/64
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
new_ns "$a"
new_ns "$b"

# The receivers' checksum error counters: TCP (both families) and UDP, UDP over IPv6.
csum_errors() {  # ns
  ip netns exec "$1" awk '
    /^(Tcp|Udp):/ { if (!($1 in head)) { for (i = 2; i <= NF; i++) head[$1, i] = $i; head[$1] = 1 }
                    else for (i = 2; i <= NF; i++) if (head[$1, i] == "InCsumErrors") s += $i }
    END { print s + 0 }' /proc/net/snmp
  ip netns exec "$1" awk '$1 == "Udp6InCsumErrors" { print $2 }' /proc/net/snmp6
}

figure() { sed -n "s/^$1=//p" "$2"; }

run_mode() {  # mode
  local mode=$1 out="$dir/bridge-$1.out" port=5000 addr_a addr_b got intact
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
  wait_for 5 "IPv4 through the bridge" ping_ok "$a" 10.77.0.2
  wait_for 5 "IPv6 through the bridge" ping_ok "$a" fd77::2

  for pair in "10.77.0.1 10.77.0.2" "fd77::1 fd77::2"; do
    read -r addr_a addr_b <<<"$pair"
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
    port=$((port + 1))
    ip netns exec "$b" timeout 30 python3 "$traffic" udp-server "$addr_b" "$port" "$datagrams" \
      >"$dir/$mode-udp-$port.out" 2>&1 &
    local server=$!
    wait_for 15 "the UDP server" grep -q ready "$dir/$mode-udp-$port.out" ||
      { sed 's/^/  /' "$dir/$mode-udp-$port.out" >&2; exit 1; }
    ip netns exec "$a" timeout 30 python3 "$traffic" udp-gso "$addr_b" "$port" "$datagrams"
    wait "$server"
    # A loaded machine may drop a datagram or two on the way; none may arrive altered.
    read -r got intact < <(sed -n 's/^received=\([0-9]*\) intact=\([0-9]*\)$/\1 \2/p' "$dir/$mode-udp-$port.out")
    echo "$mode: UDP $addr_a -> $addr_b: $got of $datagrams datagrams, $intact intact"
    if [ "${got:-0}" -lt $((datagrams / 2)) ] || [ "$intact" != "$got" ]; then
      echo "FAIL: $mode: UDP $addr_a -> $addr_b: $(cat "$dir/$mode-udp-$port.out")" >&2
      exit 1
    fi
  done

  kill -TERM "$bridge_pid"
  wait "$bridge_pid" || true
  echo "$mode: $(tr '\n' ' ' <"$out")"
  local errors
  errors=$( (csum_errors "$a"; csum_errors "$b") | awk '{ s += $1 } END { print s + 0 }')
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
  # The devices go with the bridge; the counters start again with the next mode's namespaces.
  wait_for 5 "the devices to go" bash -c "! ip -n $b link show obb0"
}

run_mode split
ip netns del "$a"
ip netns del "$b"
new_ns "$a"
new_ns "$b"
run_mode coalesce
echo "PASS"
