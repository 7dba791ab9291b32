#!/usr/bin/env bash
# A node with state_db keeps what the control API changed across restarts. Two wireguard-go devices
# join through the API (A with a deny rule for B's address); the node is stopped with SIGTERM and
# started again: both devices reach the node again after their next handshake without joining
# again, the rule still holds, the peer list shows the same addresses, names, versions and owners,
# and a third device gets the next free address. Then crash safety: a client joins and removes
# peers as fast as it can while the node is killed with SIGKILL; after the next start every change
# answered 200 is there, no refused join is, and the file passes SQLite's integrity check.
#
#   ns A (wireguard-go)           ns node (vpn-server, tun 10.8.0.1/24, bridge 192.168.110.1/24)           ns B (wireguard-go)
#   va 192.168.110.2 ──── veth ──── vna ─┐                              ┌─ vnb ──── veth ──── vb 192.168.110.3
#                                        └──── br: udp 51820, control tcp 7810 ───┘
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/join_api.bash"
e2e_init state

n="vpns-n-$$"
a="vpns-a-$$"
b="vpns-b-$$"
admin=$secret_admin_token
new_ns "$n"
new_ns "$a"
new_ns "$b"
ip -n "$n" link add name brs type bridge
ip -n "$n" addr add 192.168.110.1/24 dev brs
ip -n "$n" link set brs up
for side in a b; do
  ns=$([ $side = a ] && echo "$a" || echo "$b")
  addr=$([ $side = a ] && echo 192.168.110.2/24 || echo 192.168.110.3/24)
  ip link add "v$side" netns "$ns" type veth peer name "vn$side" netns "$n"
  ip -n "$ns" addr add "$addr" dev "v$side"
  ip -n "$ns" link set "v$side" up
  ip -n "$n" link set "vn$side" master brs
  ip -n "$n" link set "vn$side" up
done
ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1

db="$dir/lib/state/state.db"  # its folders do not exist yet
node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
public_endpoint: 192.168.110.1:51820
dns_upstream: 192.168.110.2
mesh: true
state_db: $db
control:
  listen: 192.168.110.1:7810
  auth_token: $admin
  rate_limit_per_min: 0
  max_peers: 40
YAML
api="http://192.168.110.1:7810"

start_node() {
  node_log="$dir/node.$RANDOM.log"
  ip netns exec "$n" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 VPN_AUDIT_LOG="$dir/audit.log" \
    "$bin" "$dir/node.yaml" >"$node_log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  wait_for 10 "the control server" grep -q '^\[vpn-control\] listening on 192.168.110.1:7810' "$node_log"
  wait_for 10 "the data plane" grep -q '^\[vpn\] data plane' "$node_log"
}

# The peer list without what a restart resets (counters, handshake time, learned endpoint).
peer_view() {  # ns token
  api "$1" "$2" GET /api/v1/peers
  [ "$code" = 200 ] || fail "peer list: $code $body"
  /usr/bin/python3 -c '
import json, sys
keep = ("public_key", "allowed_ips", "joined_at", "name", "version")
print(json.dumps(sorted([{k: p[k] for k in keep} for p in json.loads(sys.argv[1])], key=lambda p: p["public_key"])))' "$body"
}

start_node
grep -q "^\[vpn\] state_db $db: restored 0 peers, 0 access-rule lists$" "$node_log" ||
  fail "no restore line for a new file"
[ "$(stat -c %a "$db")" = 600 ] && [ "$(stat -c %a "$(dirname "$db")")" = 700 ] ||
  fail "modes: $(stat -c '%n %a' "$db" "$(dirname "$db")")"

tok_a=$(mint dev-a)
tok_b=$(mint dev-b)
join "$a" "wgsa$$" alpha "$tok_a"
pub_a=$join_pub
join "$b" "wgsb$$" beta "$tok_b"
pub_b=$join_pub
[ "$join_addr" = 10.8.0.3 ] || fail "second address $join_addr"
api "$n" "$admin" PUT "/api/v1/peers/$(urlkey "$pub_a")/acl" \
  '{"rules":[{"cidr":"10.8.0.3/32","allow":false}]}'
[ "$code" = 200 ] || fail "acl put: $code $body"
wait_for 20 "A -> node" ping_ok "$a" 10.8.0.1
wait_for 20 "B -> node" ping_ok "$b" 10.8.0.1
ping_fails "$a" 10.8.0.3 || fail "A reaches B under a deny rule"
all_before=$(peer_view "$n" "$admin")
own_before=$(peer_view "$a" "$tok_a")
api "$n" "$admin" GET "/api/v1/peers/$(urlkey "$pub_a")/acl"
acl_before=$body
echo "ok   two devices joined; A has a deny rule for B"

node_stop
start_node
grep -q "^\[vpn\] state_db $db: restored 2 peers, 1 access-rule lists$" "$node_log" ||
  fail "restore line"
[ "$(peer_view "$n" "$admin")" = "$all_before" ] || fail "peer list after restart: $body"
[ "$(peer_view "$a" "$tok_a")" = "$own_before" ] || fail "A's own peers after restart: $body"
api "$n" "$admin" GET "/api/v1/peers/$(urlkey "$pub_a")/acl"
[ "$body" = "$acl_before" ] || fail "A's rules after restart: $body"
# The devices' sessions died with the node: traffic resumes once each has handshaken again (a
# device starts a new handshake when its packets go unanswered).
for ns in "$a" "$b"; do
  ip netns exec "$ns" ping -n -q -i 0.5 -w 40 -c 1 10.8.0.1 >/dev/null 2>&1 &
  pids+=($!)
done
wait_for 40 "A -> node after the restart" ping_ok "$a" 10.8.0.1
wait_for 40 "B -> node after the restart" ping_ok "$b" 10.8.0.1
ping_fails "$a" 10.8.0.3 || fail "A reaches B after the restart"
echo "ok   after SIGTERM and a new start both devices flow again without joining; list and rule kept"

third=$(wg genkey | wg pubkey)
api "$n" "$(mint dev-c)" POST /api/v1/join "{\"public_key\":\"$third\",\"name\":\"gamma\"}"
[ "$code $(field address <<<"$body")" = "200 10.8.0.4/32" ] || fail "third join: $code $body"
echo "ok   a third device gets the next free address"

# Crash safety. Joins (each a new key) and removals of joined keys, as fast as answers come; the
# peer limit refuses some joins. Every answer is logged; the node is killed meanwhile.
ip netns exec "$a" /usr/bin/python3 - "$api" "$admin" "$dir/ops.log" >"$dir/client.out" 2>&1 <<'PY' &
import base64, http.client, os, sys, time, urllib.parse
api, admin, log = sys.argv[1], sys.argv[2], sys.argv[3]
host, port = urllib.parse.urlsplit(api).hostname, urllib.parse.urlsplit(api).port
joined = []
deadline = time.monotonic() + 20
with open(log, "w", buffering=1) as out:
    for i in range(5000):
        if time.monotonic() > deadline:
            break
        if joined and i % 3 == 2:
            op, key = "remove", joined.pop(0)
            method, path, body = "DELETE", "/api/v1/peers/" + urllib.parse.quote(key, safe=""), None
        else:
            op, key = "join", base64.b64encode(os.urandom(32)).decode()
            method, path, body = "POST", "/api/v1/join", '{"public_key":"%s","name":"c%d"}' % (key, i)
        out.write("sent %s %s\n" % (op, key))
        try:
            c = http.client.HTTPConnection(host, port, timeout=5)
            c.request(method, path, body, {"Authorization": "Bearer " + admin})
            status = c.getresponse().status
        except OSError:
            break  # the node is gone
        out.write("%d %s %s\n" % (status, op, key))
        if op == "join" and status == 200:
            joined.append(key)
PY
client=$!
pids+=("$client")
wait_for 20 "the first answered changes" grep -q '^200 remove' "$dir/ops.log"
sleep 1
kill -KILL "$node_pid"
wait "$node_pid" 2>/dev/null || true
wait "$client" || fail "crash client: $(cat "$dir/client.out")"
[ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity check"

start_node
api "$n" "$admin" GET /api/v1/peers
/usr/bin/python3 - "$body" "$dir/ops.log" "$pub_a" "$pub_b" "$third" <<'PY' || fail "after the crash"
import json, sys
present = {p["public_key"] for p in json.loads(sys.argv[1])}
last = {}      # key -> (op, status or None when unanswered)
for line in open(sys.argv[2]):
    word, op, key = line.split()
    last[key] = (op, None if word == "sent" else int(word))
must, must_not, refused = set(sys.argv[3:]), set(), 0
for key, (op, status) in last.items():
    if status is None:
        continue  # in flight when the node died: either outcome is right
    if op == "join":
        (must if status == 200 else must_not).add(key)
        refused += status != 200
    elif status == 200:
        must_not.add(key)
print("changes %d, answered %d, refused joins %d" % (len(last),
      sum(s is not None for _, s in last.values()), refused))
assert must <= present, ("lost", sorted(must - present))
assert not (must_not & present), ("kept", sorted(must_not & present))
assert refused > 0, "the peer limit refused nothing"
PY
echo "ok   after SIGKILL every change answered 200 is kept, no refused join, integrity ok"
