#!/usr/bin/env bash
# Devices join the mesh through the control API alone and reach it: each device takes a token,
# POSTs /api/v1/join from its own namespace, configures wireguard-go with wg from the answer alone
# (address, node key, node endpoint, VPN network) and pings the node; two devices reach each other
# through the node; an ACL deny rule put through the API stops device-to-device traffic while the
# node stays reachable; a re-key keeps the device's place under its new key; DELETE cuts a device
# off; POST /api/v1/shutdown answers, runs the systemctl stand-in and ends the node with status 0.
#
#   ns A (wireguard-go)           ns node (vpn-server, tun 10.8.0.1/24, bridge br 192.168.100.1/24)           ns B (wireguard-go)
#   va 192.168.100.2 ──── veth ──── vna ─┐                              ┌─ vnb ──── veth ──── vb 192.168.100.3
#                                        └──── br: udp 51820, control tcp 7800 ────┘
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/join_api.bash"
e2e_init join

n="vpnj-n-$$"
a="vpnj-a-$$"
b="vpnj-b-$$"
admin=$secret_admin_token
new_ns "$n"
new_ns "$a"
new_ns "$b"
ip -n "$n" link add name brj type bridge
ip -n "$n" addr add 192.168.100.1/24 dev brj
ip -n "$n" link set brj up
for side in a b; do
  ns=$([ $side = a ] && echo "$a" || echo "$b")
  addr=$([ $side = a ] && echo 192.168.100.2/24 || echo 192.168.100.3/24)
  ip link add "v$side" netns "$ns" type veth peer name "vn$side" netns "$n"
  ip -n "$ns" addr add "$addr" dev "v$side"
  ip -n "$ns" link set "v$side" up
  ip -n "$n" link set "vn$side" master brj
  ip -n "$n" link set "vn$side" up
done
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1

# The stand-in service manager: records its arguments, touches nothing else.
mkdir -p "$dir/bin"
cat >"$dir/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >> "$dir/systemctl.log"
STUB
chmod +x "$dir/bin/systemctl"

node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
public_endpoint: 192.168.100.1:51820
dns_upstream: 192.168.100.2
mesh: true
control:
  listen: 192.168.100.1:7800
  auth_token: $admin
  rate_limit_per_min: 0
YAML
node_log="$dir/node.log"
ip netns exec "$n" env -i PATH="$dir/bin:$PATH" KORVEL_SELF_HOSTED=1 VPN_AUDIT_LOG="$dir/audit.log" \
  "$bin" "$dir/node.yaml" >"$node_log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_for 10 "the control server" grep -q '^\[vpn-control\] listening on 192.168.100.1:7800' "$node_log"
wait_for 10 "the data plane" grep -q '^\[vpn\] data plane' "$node_log"
api="http://192.168.100.1:7800"

tok_a=$(mint dev-a)
tok_b=$(mint dev-b)

join "$a" "wgja$$" alpha "$tok_a"
pub_a=$join_pub
addr_a=$join_addr
[ "$addr_a" = 10.8.0.2 ] || fail "first address $addr_a"
[ "$(field mesh_peers <"$dir/wgja$$.join.json")" = "[]" ] || fail "mesh_peers of the first device"
wait_for 20 "A -> node" ping_ok "$a" 10.8.0.1
echo "ok   device A joined with a device token and reaches the node"

join "$b" "wgjb$$" beta "$tok_b"
pub_b=$join_pub
addr_b=$join_addr
mesh=$(field mesh_peers <"$dir/wgjb$$.join.json")
/usr/bin/python3 - "$mesh" "$pub_a" <<'PY' || fail "mesh_peers of B: $mesh"
import json, sys
peers = json.loads(sys.argv[1])
assert [p["public_key"] for p in peers] == [sys.argv[2]], peers
assert peers[0]["allowed_ips"] == ["10.8.0.2/32"] and peers[0]["name"] == "alpha", peers
assert list(peers[0]) == ["public_key", "endpoint", "allowed_ips", "name"], peers
PY
wait_for 20 "B -> node" ping_ok "$b" 10.8.0.1
wait_for 20 "A -> B through the node" ping_ok "$a" "$addr_b"
ping_ok "$b" "$addr_a" >/dev/null || fail "B -> A"
echo "ok   device B joined in mesh mode; A and B reach each other through the node"

# Views: a device sees only its own peer; the topology shows both with their learned endpoints.
api "$a" "$tok_a" GET /api/v1/peers
/usr/bin/python3 -c 'import json,sys; p=json.loads(sys.argv[1]); assert [x["public_key"] for x in p]==[sys.argv[2]], p' "$body" "$pub_a" ||
  fail "device peer list: $body"
api "$a" "$admin" GET /api/v1/topology
/usr/bin/python3 - "$body" <<'PY' || fail "topology: $body"
import json, sys
peers = {p["name"]: p for p in json.loads(sys.argv[1])}
assert peers["alpha"]["endpoint"].startswith("192.168.100.2:"), peers
assert peers["beta"]["endpoint"].startswith("192.168.100.3:"), peers
assert peers["alpha"]["last_handshake"] > 0 and peers["alpha"]["rx_bytes"] > 0, peers
PY
api "$a" "$admin" GET /api/v1/metrics
grep -qx 'vpn_handshakes_total [1-9][0-9]*' <<<"$body" || fail "metrics: $body"
api "$b" "$tok_b" GET /api/v1/dns/records
/usr/bin/python3 -c 'import json,sys; r=json.loads(sys.argv[1])["records"]; assert sorted((x["hostname"],x["ip"]) for x in r)==[("alpha","10.8.0.2"),("beta","10.8.0.3")], r' "$body" ||
  fail "dns records: $body"
echo "ok   peer list, topology, metrics and DNS records reflect the two devices"

# An ACL deny rule for A's traffic to B; the node stays reachable.
key_a=$(urlkey "$pub_a")
api "$n" "$admin" PUT "/api/v1/peers/$key_a/acl" '{"rules":[{"cidr":"10.8.0.3/32","allow":false}]}'
[ "$code $body" = '200 {"status":"updated"}' ] || fail "acl put: $code $body"
ping_fails "$a" "$addr_b" || fail "A still reaches B under a deny rule"
ping_ok "$a" 10.8.0.1 >/dev/null || fail "A lost the node under a rule for B only"
echo "ok   an ACL deny rule stops A -> B while A -> node flows"
api "$n" "$admin" DELETE "/api/v1/peers/$key_a/acl"
[ "$body" = '{"status":"cleared"}' ] || fail "acl delete: $body"
wait_for 10 "A -> B after clearing the rule" ping_ok "$a" "$addr_b"
echo "ok   clearing the rule restores A -> B"

# Re-key: A replaces its key and continues with the new one at the same address.
new_key "$dir/a2.key"
pub_a2=$(wg pubkey <"$dir/a2.key")
api "$a" "$tok_a" POST /api/v1/rekey "{\"old_public_key\":\"$pub_a\",\"new_public_key\":\"$pub_a2\"}"
[ "$code $body" = '200 {"status":"rekeyed"}' ] || fail "rekey: $code $body"
ip netns exec "$a" wg set "wgja$$" private-key "$dir/a2.key"
wait_for 20 "A -> node under its new key" ping_ok "$a" 10.8.0.1
wait_for 10 "A -> B under its new key" ping_ok "$a" "$addr_b"
api "$a" "$admin" GET /api/v1/topology
/usr/bin/python3 -c 'import json,sys; p={x["name"]:x for x in json.loads(sys.argv[1])}; assert p["alpha"]["public_key"]==sys.argv[2] and p["alpha"]["allowed_ips"]==["10.8.0.2/32"], p' "$body" "$pub_a2" ||
  fail "topology after rekey: $body"
echo "ok   after a re-key A continues with its new key at its address"

# DELETE of B's peer (by B itself) cuts B off.
api "$b" "$tok_b" DELETE "/api/v1/peers/$(urlkey "$pub_b")"
[ "$code $body" = '200 {"status":"removed"}' ] || fail "delete: $code $body"
ping_fails "$b" 10.8.0.1 || fail "B still reaches the node after DELETE"
ping_fails "$a" "$addr_b" || fail "A still reaches B after DELETE"
ping_ok "$a" 10.8.0.1 >/dev/null || fail "A lost the node after B's removal"
echo "ok   DELETE of B's peer stops its traffic; A is unaffected"

grep -qP '^\d+\tpeer_joined\t192\.168\.100\.2\tname=alpha addr=10\.8\.0\.2/32 key=' "$dir/audit.log" ||
  fail "audit: $(cat "$dir/audit.log")"
grep -qP '^\d+\tpeer_rekeyed\t192\.168\.100\.2\told=' "$dir/audit.log" || fail "rekey audit"

# Remote shutdown: the answer first, then systemctl disable and stop, then status 0 about 1 s later.
start=$(date +%s%N)
api "$n" "$admin" POST /api/v1/shutdown
[ "$code $body" = '200 {"status":"shutting_down"}' ] || fail "shutdown: $code $body"
wait_for 10 "the node to end" bash -c "! kill -0 $node_pid 2>/dev/null"
rc=0
wait "$node_pid" || rc=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$rc" = 0 ] || fail "node exit status $rc"
[ "$elapsed_ms" -ge 900 ] || fail "node ended after only $elapsed_ms ms"
[ "$(cat "$dir/systemctl.log")" = "$(printf 'disable korvel-vpn\nstop korvel-vpn')" ] ||
  fail "systemctl calls: $(cat "$dir/systemctl.log")"
grep -qx '\[vpn\] shutdown requested via API' "$node_log" || fail "no shutdown line"
grep -qP '^\d+\tall_peers_removed\t192\.168\.100\.1\tcount=1$' "$dir/audit.log" || fail "all_peers_removed"
echo "ok   shutdown answered, systemctl stand-in called, node ended with status 0 after $elapsed_ms ms"
