# Control-API pieces of the join end-to-end scripts: curl from a namespace, device tokens, JSON
# fields, and a device that joins and configures wireguard-go from the join answer alone. Sourced
# after netns.bash; the script sets $api (the control URL), $admin (the administrator token) and
# node_log.
#   api <ns> <token> <method> <path> [body]   prints nothing; sets $code and $body
#   mint <device id>                          an HS256 device token signed with $admin (PyJWT)
#   field <name> < json                       a member of a JSON object (strings bare)
#   join <ns> <ifname> <name> <token>         joins; sets join_pub, join_addr, join_addr6
fail() {
  echo "FAIL: $*" >&2
  [ -n "${node_log:-}" ] && [ -f "$node_log" ] && sed 's/^/  node: /' "$node_log" >&2
  exit 1
}
field() { /usr/bin/python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1], ""); print(v if isinstance(v,str) else json.dumps(v))' "$1"; }
urlkey() { /usr/bin/python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
mint() {
  local token
  token=$(/usr/bin/python3 -c 'import jwt,sys,time; print(jwt.encode({"iss":"korvel.net","exp":int(time.time())+3600,"tid":sys.argv[1]}, sys.argv[2], algorithm="HS256"))' "$1" "$admin")
  known_secret "device_token_$1" "$token"
  printf '%s\n' "$token"
}
api() {
  local out
  out=$(ip netns exec "$1" curl -sS -m 5 -w '\n%{http_code}' -X "$3" -H "Authorization: Bearer $2" \
    ${5:+-H 'Content-Type: application/json' --data-binary "$5"} "$api$4")
  code=${out##*$'\n'}
  body=${out%$'\n'*}
}
ping_fails() { ! ip netns exec "$1" ping -n -c 2 -i 0.3 -W 1 "$2" >/dev/null 2>&1; }

# The device puts the answer's addresses on its interface (the IPv6 one with the network prefix
# the answer carries) and routes the node's networks into the tunnel.
join() {
  local ns=$1 ifname=$2 name=$3 token=$4
  new_key "$dir/$ifname.key"
  local pub
  pub=$(wg pubkey <"$dir/$ifname.key")
  api "$ns" "$token" POST /api/v1/join "{\"public_key\":\"$pub\",\"name\":\"$name\",\"version\":\"e2e\"}"
  [ "$code" = 200 ] || fail "join of $name: $code $body"
  printf '%s' "$body" >"$dir/$ifname.join.json"
  local address address6 server_key endpoint network network6 allowed
  address=$(field address <<<"$body")
  address6=$(field address_v6 <<<"$body")
  server_key=$(field server_public_key <<<"$body")
  endpoint=$(field server_endpoint <<<"$body")
  network=$(field vpn_network <<<"$body")
  network6=$(field vpn_network_v6 <<<"$body")
  allowed=$network${network6:+,$network6}
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname" >"$dir/$ifname.log" 2>&1 &
  pids+=($!)
  wait_for 10 "wireguard-go $ifname" test -S "/var/run/wireguard/$ifname.sock"
  ip netns exec "$ns" wg set "$ifname" private-key "$dir/$ifname.key" \
    peer "$server_key" endpoint "$endpoint" allowed-ips "$allowed" persistent-keepalive 25
  ip -n "$ns" addr add "$address" dev "$ifname"
  [ -z "$address6" ] || ip -n "$ns" addr add "$address6" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
  ip -n "$ns" route add "$network" dev "$ifname"
  join_pub=$pub
  join_addr=${address%/32}
  join_addr6=${address6%/*}
}
