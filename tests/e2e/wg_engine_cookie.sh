#!/usr/bin/env bash
# Cookies both ways with wireguard-go.
# 1. Engine as initiator: while a flood of initiations with a valid mac1 keeps wireguard-go under
#    load, the engine's initiation gets a cookie reply; the engine opens it and its next
#    initiation, carrying mac2, completes the handshake.
# 2. Engine as responder: a (rate-limited) flood keeps the engine under load; wireguard-go's
#    initiation gets our cookie reply, and its retransmission with mac2 gets our response.
#
#   netns $NSA                                   netns $NSB
#   wg_engine_driver  udp 10.97.0.1:51820        wireguard-go $WGIF  udp 10.97.0.2:51821
#   flood.py (1)      udp 10.97.0.1:(any)  --->      <---  flood.py (2) udp 10.97.0.2:(any)
#   tun $TUNA 10.75.0.1/24                       $WGIF 10.75.0.2/24
#        veth $VA 10.97.0.1/24  <------------>  veth $VB 10.97.0.2/24
set -euo pipefail

BUILD="${VPN_BUILD_DIR:?}"
DRIVER="$BUILD/tests/wg_engine_driver"
ID=$$
NSA="wdca$ID"; NSB="wdcb$ID"; VA="wdcva$ID"; VB="wdcvb$ID"; TUNA="wdct$ID"; WGIF="wdcg$ID"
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

fail() { echo "FAIL: $*" >&2; cat "$TMP/stats" >&2 || true; exit 1; }
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
stat_at_least() { local v; v="$(sed -n "s/^$1=//p" "$TMP/stats" 2>/dev/null)"; [ -n "$v" ] && [ "$v" -ge "$2" ]; }

ip netns add "$NSA"
ip netns add "$NSB"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB"
ip -n "$NSA" addr add 10.97.0.1/24 dev "$VA"
ip -n "$NSB" addr add 10.97.0.2/24 dev "$VB"
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set "$VA" up
# No IPv6 on the engine's side: the kernel's own IPv6 packets on the TUN would make the engine
# initiate, and phase 2 needs it to stay the responder.
ip netns exec "$NSA" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip -n "$NSB" link set "$VB" up

KA="$(wg genkey)"; PA="$(echo "$KA" | wg pubkey)"
KB="$(wg genkey)"; PB="$(echo "$KB" | wg pubkey)"
echo "$KB" > "$TMP/kb"

ip netns exec "$NSB" env WG_PROCESS_FOREGROUND=1 wireguard-go "$WGIF" >"$TMP/wg-go.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -S "/var/run/wireguard/$WGIF.sock" || fail "no UAPI socket"
ip netns exec "$NSB" wg set "$WGIF" private-key "$TMP/kb" listen-port 51821 \
  peer "$PA" allowed-ips 10.75.0.1/32
ip -n "$NSB" addr add 10.75.0.2/24 dev "$WGIF"
ip -n "$NSB" link set "$WGIF" up

# The flood: initiations with random content and a valid mac1 for the target's key, for at most
# 40 s, in bursts of BURST datagrams sent back to back with PAUSE seconds between bursts. They fail
# at the static key, but the target must queue them first.
cat > "$TMP/flood.py" <<'PY'
import base64, hashlib, os, socket, struct, sys, time
pub = base64.b64decode(sys.argv[1])
target = (sys.argv[2], int(sys.argv[3]))
burst = int(sys.argv[4])
pause = float(sys.argv[5])
mac1_key = hashlib.blake2s(b"mac1----" + pub).digest()
msgs = []
for _ in range(512):
    body = struct.pack("<I", 1) + os.urandom(112)
    msgs.append(body + hashlib.blake2s(body, key=mac1_key, digest_size=16).digest() + bytes(16))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
end = time.time() + 40
while time.time() < end:
    for i, m in enumerate(msgs):
        try: s.sendto(m, target)
        except BlockingIOError: pass
        if i % burst == burst - 1: time.sleep(pause)
PY
# wireguard-go counts itself under load while 128 or more initiations wait in its handshake queue
# (1024 places) and for a second after. Bursts of 512 fill it past that mark every 0.1 s; a flood
# without pauses would instead keep the queue full, and our own initiation would be dropped with
# the flood rather than answered with a cookie.
ip netns exec "$NSA" python3 "$TMP/flood.py" "$PB" 10.97.0.2 51821 512 0.1 &
FLOOD_PID=$!
PIDS+=($FLOOD_PID)
sleep 1  # let the load build up

ip netns exec "$NSA" "$DRIVER" --private-key "$KA" --peer-public "$PB" --listen-port 51820 \
  --tun "$TUNA" --peer-endpoint 10.97.0.2:51821 --stats "$TMP/stats" >"$TMP/driver.log" 2>&1 &
DRIVER_PID=$!
PIDS+=($DRIVER_PID)
wait_for 10 ip -n "$NSA" link show "$TUNA" || fail "driver did not create $TUNA"
ip -n "$NSA" addr add 10.75.0.1/24 dev "$TUNA"
ip -n "$NSA" link set "$TUNA" up
ip netns exec "$NSA" ping -c 1 -W 1 10.75.0.2 >/dev/null 2>&1 || true  # starts the handshake

wait_for 15 stat_at_least cookies_received 1 || fail "no cookie reply from the loaded peer"
# The retransmission (5 s later) carries mac2; the flood is still running.
wait_for 25 stat_at_least handshakes_completed 1 || fail "no handshake under load"
kill -0 "$FLOOD_PID" 2>/dev/null || fail "the flood ended before the handshake"
kill "$FLOOD_PID"
wait_for 10 ip netns exec "$NSA" ping -c 1 -W 1 10.75.0.2 || fail "ping after the handshake"
kill "$DRIVER_PID"; wait "$DRIVER_PID" || true

# 2. A fresh engine session as responder; wireguard-go (which has its endpoint) initiates. The
# flood stays below what the driver can take (about 2000/s), so genuine datagrams are not lost
# in a full socket buffer, but above the engine's load threshold.
rm -f "$TMP/stats"
ip netns exec "$NSA" "$DRIVER" --private-key "$KA" --peer-public "$PB" --listen-port 51820 \
  --tun "$TUNA" --stats "$TMP/stats" >"$TMP/driver2.log" 2>&1 &
DRIVER_PID=$!
PIDS+=($DRIVER_PID)
wait_for 10 ip -n "$NSA" link show "$TUNA" || fail "driver did not create $TUNA"
ip -n "$NSA" addr add 10.75.0.1/24 dev "$TUNA"
ip -n "$NSA" link set "$TUNA" up
ip netns exec "$NSB" wg set "$WGIF" peer "$PA" endpoint 10.97.0.1:51820
ip netns exec "$NSB" python3 "$TMP/flood.py" "$PA" 10.97.0.1 51820 100 0.05 &
FLOOD_PID=$!
PIDS+=($FLOOD_PID)
sleep 1
ip netns exec "$NSB" ping -c 1 -W 1 10.75.0.1 >/dev/null 2>&1 || true  # wireguard-go initiates
wait_for 15 stat_at_least cookie_replies_sent 1 || fail "the loaded engine sent no cookie reply"
wait_for 25 stat_at_least responses_sent 1 || fail "no response to the initiation with mac2"
kill -0 "$FLOOD_PID" 2>/dev/null || fail "the flood ended before the response"
kill "$FLOOD_PID"
wait_for 10 ip netns exec "$NSB" ping -c 1 -W 1 10.75.0.1 || fail "ping B->A after the handshake"
echo "wg_engine_cookie: cookies work both ways under load"
