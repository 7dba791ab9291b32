#!/usr/bin/env bash
# The WireGuard engine (through tests/tools/wg_engine_driver) against wireguard-go configured by wg.
#
#   netns $NSA                                   netns $NSB
#   wg_engine_driver  udp 10.99.0.1:51820        wireguard-go $WGIF  udp 10.99.0.2:51821
#   tun $TUNA 10.77.0.1/24                       $WGIF 10.77.0.2/24
#        veth $VA 10.99.0.1/24  <------------>  veth $VB 10.99.0.2/24
#
# Checks: engine as responder (wireguard-go initiates), ICMP and UDP both ways, a replayed transport
# datagram and a replayed initiation refused, persistent keepalives seen by wireguard-go, roaming
# to a new source port, and engine as initiator with a fresh session.
set -euo pipefail
[ -n "${WG_E2E_TRACE:-}" ] && set -x

BUILD="${VPN_BUILD_DIR:?}"
DRIVER="$BUILD/tests/wg_engine_driver"
ID=$$
NSA="wdea$ID"; NSB="wdeb$ID"; VA="wdva$ID"; VB="wdvb$ID"; TUNA="wdt$ID"; WGIF="wdg$ID"
TMP="$(mktemp -d)"
PIDS=()

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$NSA" 2>/dev/null
  ip netns del "$NSB" 2>/dev/null
  rm -f "/var/run/wireguard/$WGIF.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; for f in "$TMP"/stats*; do echo "== $f"; cat "$f"; done >&2; exit 1; }
# wait_for SECONDS CMD...: retries CMD every 0.2 s until it succeeds or the deadline passes.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
stat_of() { sed -n "s/^$2=//p" "$TMP/$1" 2>/dev/null || true; }
stat_at_least() { local v; v="$(stat_of "$1" "$2")"; [ -n "$v" ] && [ "$v" -ge "$3" ]; }
wg_b() { ip netns exec "$NSB" wg "$@"; }

ip netns add "$NSA"
ip netns add "$NSB"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB"
ip -n "$NSA" addr add 10.99.0.1/24 dev "$VA"
ip -n "$NSB" addr add 10.99.0.2/24 dev "$VB"
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set "$VA" up
ip -n "$NSB" link set "$VB" up

KA="$(wg genkey)"; PA="$(echo "$KA" | wg pubkey)"
KB="$(wg genkey)"; PB="$(echo "$KB" | wg pubkey)"
echo "$KB" > "$TMP/kb"

# wireguard-go peer.
ip netns exec "$NSB" env WG_PROCESS_FOREGROUND=1 wireguard-go "$WGIF" >"$TMP/wg-go.log" 2>&1 &
PIDS+=($!)
wait_for 10 ip -n "$NSB" link show "$WGIF" || fail "wireguard-go did not create $WGIF"
wait_for 10 test -S "/var/run/wireguard/$WGIF.sock" || fail "no UAPI socket"
wg_b set "$WGIF" private-key "$TMP/kb" listen-port 51821 \
  peer "$PA" allowed-ips 10.77.0.1/32 endpoint 10.99.0.1:51820
ip -n "$NSB" addr add 10.77.0.2/24 dev "$WGIF"
ip -n "$NSB" link set "$WGIF" up

# Sniffer on the engine's veth: keeps the first initiation and the first data message that
# wireguard-go sends to the engine, for the replay checks.
cat > "$TMP/sniff.py" <<'PY'
import socket, struct, sys, time
iface, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((iface, 0)); s.settimeout(0.5)
want = {1: None, 4: None}
deadline = time.time() + 60
while time.time() < deadline and None in want.values():
    try: f = s.recv(65535)
    except socket.timeout: continue
    if len(f) < 42 or f[12:14] != b"\x08\x00" or f[23] != 17: continue
    ihl = (f[14] & 15) * 4
    udp = f[14 + ihl:]
    if struct.unpack("!H", udp[2:4])[0] != 51820: continue
    d = udp[8:]
    t = struct.unpack("<I", d[:4])[0]
    if t in want and want[t] is None and (t != 4 or len(d) > 32):
        want[t] = d
        open(f"{out}.{t}", "wb").write(d)
PY
ip netns exec "$NSA" python3 "$TMP/sniff.py" "$VA" "$TMP/cap" &
PIDS+=($!)
SNIFF_PID=$!

# Engine as responder: no endpoint; wireguard-go initiates when it has a packet.
start_driver() {  # start_driver NAME [extra args...]
  local name="$1"; shift
  ip netns exec "$NSA" "$DRIVER" --private-key "$KA" --peer-public "$PB" --listen-port 51820 \
    --tun "$TUNA" --stats "$TMP/stats-$name" "$@" >"$TMP/driver-$name.log" 2>&1 &
  DRIVER_PID=$!
  PIDS+=($DRIVER_PID)
  wait_for 10 ip -n "$NSA" link show "$TUNA" || fail "driver did not create $TUNA"
  ip -n "$NSA" addr add 10.77.0.1/24 dev "$TUNA"
  ip -n "$NSA" link set "$TUNA" up
}
stop_driver() {
  kill "$DRIVER_PID"; wait "$DRIVER_PID" || true
}

start_driver responder --keepalive 1
sleep 0.3  # let the sniffer bind before the first datagram
wait_for 20 ip netns exec "$NSB" ping -c 1 -W 1 10.77.0.1 || fail "ping B->A (engine responder)"
wait_for 2 stat_at_least stats-responder responses_sent 1 || fail "engine did not respond"
wait_for 10 ip netns exec "$NSA" ping -c 1 -W 1 10.77.0.2 || fail "ping A->B"

# UDP both ways through the tunnel.
udp_roundtrip() {  # udp_roundtrip LISTEN_NS LISTEN_IP SEND_NS
  local port=$((20000 + RANDOM % 10000))
  ip netns exec "$1" timeout 10 python3 -c "
import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('$2',$port))
d,a=s.recvfrom(2000); s.sendto(d[::-1],a)" &
  local lp=$!
  sleep 0.3
  local got
  got="$(ip netns exec "$3" timeout 5 python3 -c "
import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(4)
s.sendto(b'engine-udp-check', ('$2',$port)); print(s.recv(2000).decode())")" || true
  wait "$lp" || true
  [ "$got" = "kcehc-pdu-enigne" ]
}
udp_roundtrip "$NSA" 10.77.0.1 "$NSB" || fail "UDP B->A->B"
udp_roundtrip "$NSB" 10.77.0.2 "$NSA" || fail "UDP A->B->A"

# Persistent keepalive (1 s): wireguard-go's received bytes grow while both sides are idle.
rx_b() { wg_b show "$WGIF" transfer | awk '{print $2}'; }
rx0="$(rx_b)"
sleep 3.5
rx1="$(rx_b)"
[ $((rx1 - rx0)) -ge 64 ] || fail "no persistent keepalives seen by wireguard-go ($rx0 -> $rx1)"

# Replays: the captured initiation and data message, sent again from B's namespace.
wait_for 10 test -s "$TMP/cap.1" -a -s "$TMP/cap.4" || fail "sniffer captured nothing"
kill "$SNIFF_PID" 2>/dev/null || true
replay() {
  ip netns exec "$NSB" python3 -c "
import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(open(sys.argv[1],'rb').read(), ('10.99.0.1', 51820))" "$1"
}
sleep 0.5  # the stats file is rewritten every 250 ms
r0="$(stat_of stats-responder replays_refused)"
i0="$(stat_of stats-responder initiations_refused)"
h0="$(stat_of stats-responder responses_sent)"
replay "$TMP/cap.4"
wait_for 5 stat_at_least stats-responder replays_refused $((r0 + 1)) || fail "replayed data accepted"
replay "$TMP/cap.1"
wait_for 5 stat_at_least stats-responder initiations_refused $((i0 + 1)) || fail "replayed initiation accepted"
[ "$(stat_of stats-responder responses_sent)" = "$h0" ] || fail "answered a replayed initiation"

# Roaming: wireguard-go moves to another port; traffic continues and the engine follows.
wg_b set "$WGIF" listen-port 51999
wait_for 15 ip netns exec "$NSB" ping -c 1 -W 1 10.77.0.1 || fail "ping after roaming"
wait_for 5 grep -q "endpoint=10.99.0.2:51999" "$TMP/stats-responder" || fail "endpoint not updated"
wait_for 10 ip netns exec "$NSA" ping -c 1 -W 1 10.77.0.2 || fail "ping A->B after roaming"
stop_driver

# Engine as initiator: a fresh session with the endpoint; the engine's ping starts the handshake.
start_driver initiator --peer-endpoint 10.99.0.2:51999
wait_for 20 ip netns exec "$NSA" ping -c 1 -W 1 10.77.0.2 || fail "ping A->B (engine initiator)"
wait_for 2 stat_at_least stats-initiator handshakes_completed 1 || fail "engine did not initiate"
[ "$(stat_of stats-initiator responses_sent)" = "0" ] || fail "engine answered instead of initiating"
wait_for 10 ip netns exec "$NSB" ping -c 1 -W 1 10.77.0.1 || fail "ping B->A (engine initiator)"
udp_roundtrip "$NSB" 10.77.0.2 "$NSA" || fail "UDP A->B->A (engine initiator)"
stop_driver
echo "wg_engine_interop: all checks passed"
