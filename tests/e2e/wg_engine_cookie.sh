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
source "$(dirname "$0")/lib/netns.bash"
e2e_init wgec

ID=$$
NSA="wdca$ID"; NSB="wdcb$ID"; VA="wdcva$ID"; VB="wdcvb$ID"; TUNA="wdct$ID"; WGIF="wdcg$ID"

show_stats() { cat "$dir/stats" >&2 || true; exit 1; }
fail() { echo "FAIL: $*" >&2; show_stats; }
stat_at_least() { local v; v="$(sed -n "s/^$1=//p" "$dir/stats" 2>/dev/null)"; [ -n "$v" ] && [ "$v" -ge "$2" ]; }

new_ns "$NSA"
new_ns "$NSB"
# No IPv6 on the engine's side: the kernel's own IPv6 packets on the TUN would make the engine
# initiate, and phase 2 needs it to stay the responder.
ip netns exec "$NSA" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
veth "$NSA" "$VA" 10.97.0.1/24 "$NSB" "$VB" 10.97.0.2/24

new_key "$dir/engine.key"
KA=$(cat "$dir/engine.key"); PA=$(wg pubkey <<<"$KA")
# wireguard-go without an endpoint until phase 2.
wg_client "$NSB" "$WGIF" 10.75.0.2/24 "$PA" "" 10.75.0.1/32 51821
PB=$client_pub

# The flood: initiations with random content and a valid mac1 for the target's key, for at most
# 40 s, in bursts of BURST datagrams sent back to back with PAUSE seconds between bursts; READY is
# made once the first 512 are sent. They fail at the static key, but the target must queue them first.
cat > "$dir/flood.py" <<'PY'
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
ready = sys.argv[6]
end = time.time() + 40
while time.time() < end:
    for i, m in enumerate(msgs):
        try: s.sendto(m, target)
        except BlockingIOError: pass
        if i % burst == burst - 1: time.sleep(pause)
    if ready:
        open(ready, "w").close()
        ready = ""
PY
# wireguard-go counts itself under load while 128 or more initiations wait in its handshake queue
# (1024 places) and for a second after. Bursts of 512 fill it past that mark every 0.1 s; a flood
# without pauses would instead keep the queue full, and our own initiation would be dropped with
# the flood rather than answered with a cookie.
ip netns exec "$NSA" python3 "$dir/flood.py" "$PB" 10.97.0.2 51821 512 0.1 "$dir/flood1.ready" &
FLOOD_PID=$!
pids+=("$FLOOD_PID")
wait_for 10 "the first flood" test -e "$dir/flood1.ready"
sleep 1  # let the load build up

driver_start "$NSA" "$TUNA" 10.75.0.1/24 "$dir/driver.log" --private-key "$KA" --peer-public "$PB" \
  --listen-port 51820 --peer-endpoint 10.97.0.2:51821 --stats "$dir/stats"
ip netns exec "$NSA" ping -c 1 -W 1 10.75.0.2 >/dev/null 2>&1 || true  # starts the handshake

wait_for 15 "a cookie reply from the loaded peer" stat_at_least cookies_received 1 || show_stats
# The retransmission (5 s later) carries mac2; the flood is still running.
wait_for 25 "a handshake under load" stat_at_least handshakes_completed 1 || show_stats
kill -0 "$FLOOD_PID" 2>/dev/null || fail "the flood ended before the handshake"
kill "$FLOOD_PID"
wait_for 10 "ping after the handshake" ping_ok "$NSA" 10.75.0.2 || show_stats
driver_stop

# 2. A fresh engine session as responder; wireguard-go (which has its endpoint) initiates. The
# flood stays below what the driver can take (about 2000/s), so genuine datagrams are not lost
# in a full socket buffer, but above the engine's load threshold.
rm -f "$dir/stats"
driver_start "$NSA" "$TUNA" 10.75.0.1/24 "$dir/driver2.log" --private-key "$KA" --peer-public "$PB" \
  --listen-port 51820 --stats "$dir/stats"
ip netns exec "$NSB" wg set "$WGIF" peer "$PA" endpoint 10.97.0.1:51820
ip netns exec "$NSB" python3 "$dir/flood.py" "$PA" 10.97.0.1 51820 100 0.05 "$dir/flood2.ready" &
FLOOD_PID=$!
pids+=("$FLOOD_PID")
wait_for 10 "the second flood" test -e "$dir/flood2.ready"
sleep 1
ip netns exec "$NSB" ping -c 1 -W 1 10.75.0.1 >/dev/null 2>&1 || true  # wireguard-go initiates
wait_for 15 "a cookie reply from the loaded engine" stat_at_least cookie_replies_sent 1 || show_stats
wait_for 25 "a response to the initiation with mac2" stat_at_least responses_sent 1 || show_stats
kill -0 "$FLOOD_PID" 2>/dev/null || fail "the flood ended before the response"
kill "$FLOOD_PID"
wait_for 10 "ping B->A after the handshake" ping_ok "$NSB" 10.75.0.1 || show_stats
echo "wg_engine_cookie: cookies work both ways under load"
