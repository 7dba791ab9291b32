#!/usr/bin/env bash
# Joined devices over IPv6: each device takes the IPv6 address of its join answer (with the node's
# network prefix), pings the node's IPv6 address and the other device's through the node, in both
# join orders, and keeps doing so after the second device joined; a device that sends with the
# other device's IPv6 source address is dropped by the node; IPv6 access rules stop one device's
# IPv6 traffic to the other while IPv4 follows its own rules, and GET lists both kinds.
#
#   ns A (wireguard-go)              ns node (vpn-server, tun 10.8.0.1/24 + fd00:66::1/64,              ns B (wireguard-go)
#   va 192.168.106.2 ──── veth ──── vna ─┐   bridge br 192.168.106.1/24)    ┌─ vnb ──── veth ──── vb 192.168.106.3
#                                        └──── br: udp 51820, control tcp 7806 ────┘
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/join_api.bash"
e2e_init join6

n="vpn6-n-$$"
a="vpn6-a-$$"
b="vpn6-b-$$"
admin=$secret_admin_token
new_ns "$n"
new_ns "$a"
new_ns "$b"
ip -n "$n" link add name br6 type bridge
ip -n "$n" addr add 192.168.106.1/24 dev br6
ip -n "$n" link set br6 up
for side in a b; do
  ns=$([ $side = a ] && echo "$a" || echo "$b")
  addr=$([ $side = a ] && echo 192.168.106.2/24 || echo 192.168.106.3/24)
  ip link add "v6$side" netns "$ns" type veth peer name "vn6$side" netns "$n"
  ip -n "$ns" addr add "$addr" dev "v6$side"
  ip -n "$ns" link set "v6$side" up
  ip -n "$n" link set "vn6$side" master br6
  ip -n "$n" link set "vn6$side" up
done
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$n" sysctl -qw net.ipv6.conf.all.forwarding=1

node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
address_v6: fd00:66::1/64
listen_port: 51820
private_key: $node_priv
public_endpoint: 192.168.106.1:51820
dns_upstream: 192.168.106.2
mesh: true
control:
  listen: 192.168.106.1:7806
  auth_token: $admin
  rate_limit_per_min: 0
YAML
node_log="$dir/node.log"
ip netns exec "$n" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 VPN_AUDIT_LOG="$dir/audit.log" \
  "$bin" "$dir/node.yaml" >"$node_log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_for 10 "the control server" grep -q '^\[vpn-control\] listening on 192.168.106.1:7806' "$node_log"
wait_for 10 "the data plane" grep -q '^\[vpn\] data plane' "$node_log"
node_tun=$(sed -n 's/^\[vpn\] data plane.*, tun \([^,]*\),.*/\1/p' "$node_log" | tail -1)
api="http://192.168.106.1:7806"

# Packets the node has written into its TUN device (the kernel counts them as received).
tun_rx() { ip netns exec "$n" cat "/sys/class/net/$node_tun/statistics/rx_packets"; }
acl() {  # <ns of the device> <key> <rules json>
  api "$n" "$admin" PUT "/api/v1/peers/$(urlkey "$2")/acl" "{\"rules\":$3}"
  [ "$code $body" = '200 {"status":"updated"}' ] || fail "acl put $3: $code $body"
}

round=0
for order in "a b" "b a"; do
  round=$((round + 1))
  first=${order%% *}
  second=${order##* }
  ns_of() { [ "$1" = a ] && echo "$a" || echo "$b"; }
  ns1=$(ns_of "$first")
  ns2=$(ns_of "$second")
  join "$ns1" "wg6$first$round$$" "dev-$first" "$(mint "dev-$first")"
  pub1=$join_pub addr1=$join_addr addr61=$join_addr6
  [ "$(field address_v6 <"$dir/wg6$first$round$$.join.json")" = "$addr61/64" ] ||
    fail "address_v6 of the first answer: $(cat "$dir/wg6$first$round$$.join.json")"
  wait_for 20 "$first -> node over IPv6" ping_ok "$ns1" fd00:66::1
  join "$ns2" "wg6$second$round$$" "dev-$second" "$(mint "dev-$second")"
  pub2=$join_pub addr2=$join_addr addr62=$join_addr6
  [ "$addr61" = "fd00:66::a08:2" ] && [ "$addr62" = "fd00:66::a08:3" ] ||
    fail "IPv6 addresses $addr61 $addr62"
  wait_for 20 "$second -> node over IPv6" ping_ok "$ns2" fd00:66::1
  ping_ok "$ns1" fd00:66::1 >/dev/null || fail "$first lost the node's IPv6 address after $second joined"
  wait_for 10 "$first -> $second over IPv6" ping_ok "$ns1" "$addr62"
  ping_ok "$ns2" "$addr61" >/dev/null || fail "$second -> $first over IPv6"
  ping_ok "$ns1" "$addr2" >/dev/null || fail "$first -> $second over IPv4"
  echo "ok   round $round: $first then $second joined; each reaches the node and the other over IPv6"

  # Each peer's allowed IPs show its own IPv6 host entry.
  api "$n" "$admin" GET /api/v1/peers
  /usr/bin/python3 - "$body" "$pub1" "$pub2" <<'PY' || fail "peer list: $body"
import json, sys
peers = {p["public_key"]: p for p in json.loads(sys.argv[1])}
assert peers[sys.argv[2]]["allowed_ips"] == ["10.8.0.2/32", "fd00:66::a08:2/128"], peers
assert peers[sys.argv[3]]["allowed_ips"] == ["10.8.0.3/32", "fd00:66::a08:3/128"], peers
PY

  # The first device sends with the second's IPv6 source: nothing of it reaches the node's TUN.
  ip -n "$ns1" addr add "$addr62/128" dev "wg6$first$round$$" nodad
  before=$(tun_rx)
  ip netns exec "$ns1" ping -n -c 3 -i 0.2 -W 1 -I "$addr62" fd00:66::1 >/dev/null 2>&1 || true
  sleep 0.3
  after=$(tun_rx)
  [ "$after" = "$before" ] || fail "spoofed IPv6 source written to the TUN ($before -> $after)"
  ip -n "$ns1" addr del "$addr62/128" dev "wg6$first$round$$"
  ping_ok "$ns1" fd00:66::1 >/dev/null || fail "$first's own address after the spoofing"
  [ "$(tun_rx)" -gt "$after" ] || fail "the TUN counter does not count what the node writes"
  echo "ok   round $round: a packet with the other device's IPv6 source is dropped"

  if [ $round = 1 ]; then
    # An IPv6 rule stops the first device's IPv6 traffic to the second; IPv4 follows its own rules.
    acl "$ns1" "$pub1" "[{\"cidr\":\"$addr62/128\",\"allow\":false}]"
    ping_fails "$ns1" "$addr62" || fail "IPv6 to the other device under an IPv6 deny rule"
    ping_ok "$ns1" fd00:66::1 >/dev/null || fail "IPv6 to the node under a rule for the other only"
    ping_ok "$ns1" "$addr2" >/dev/null || fail "IPv4 under an IPv6 rule"
    echo "ok   an IPv6 deny rule stops IPv6 to the other device; the node and IPv4 still flow"

    acl "$ns1" "$pub1" '[{"cidr":"0.0.0.0/0","allow":false}]'
    ping_fails "$ns1" "$addr2" || fail "IPv4 under an IPv4 deny-all"
    ping_ok "$ns1" "$addr62" >/dev/null || fail "IPv6 under an IPv4-only rule list"
    echo "ok   IPv4 rules do not cover IPv6 traffic"

    acl "$ns1" "$pub1" "[{\"cidr\":\"$addr2/32\",\"allow\":false},{\"cidr\":\"::/0\",\"allow\":false}]"
    api "$n" "$admin" GET "/api/v1/peers/$(urlkey "$pub1")/acl"
    [ "$body" = "{\"rules\":[{\"cidr\":\"$addr2/32\",\"allow\":false},{\"cidr\":\"::/0\",\"allow\":false}]}" ] ||
      fail "acl get: $body"
    ping_fails "$ns1" "$addr62" || fail "IPv6 under ::/0 deny"
    ping_fails "$ns2" "$addr61" || fail "IPv6 towards the denied device"
    echo "ok   GET lists both kinds of rules; a denied device is cut off over IPv6 both ways"
  fi

  for pub in "$pub1" "$pub2"; do
    api "$n" "$admin" DELETE "/api/v1/peers/$(urlkey "$pub")"
    [ "$code" = 200 ] || fail "delete: $code $body"
  done
  ip -n "$ns1" link del "wg6$first$round$$"
  ip -n "$ns2" link del "wg6$second$round$$"
done
