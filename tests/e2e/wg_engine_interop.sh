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
source "$(dirname "$0")/lib/netns.bash"
e2e_init wgei

ID=$$
NSA="wdea$ID"; NSB="wdeb$ID"; VA="wdva$ID"; VB="wdvb$ID"; TUNA="wdt$ID"; WGIF="wdg$ID"

show_stats() { for f in "$dir"/stats*; do echo "== $f"; cat "$f"; done >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; show_stats; }
stat_of() { sed -n "s/^$2=//p" "$dir/$1" 2>/dev/null || true; }
stat_at_least() { local v; v="$(stat_of "$1" "$2")"; [ -n "$v" ] && [ "$v" -ge "$3" ]; }
wg_b() { ip netns exec "$NSB" wg "$@"; }

new_ns "$NSA"
new_ns "$NSB"
veth "$NSA" "$VA" 10.99.0.1/24 "$NSB" "$VB" 10.99.0.2/24

new_key "$dir/engine.key"
KA=$(cat "$dir/engine.key"); PA=$(wg pubkey <<<"$KA")

# wireguard-go peer.
wg_client "$NSB" "$WGIF" 10.77.0.2/24 "$PA" 10.99.0.1:51820 10.77.0.1/32 51821
PB=$client_pub

# Sniffer on the engine's veth: keeps the first initiation and the first data message that
# wireguard-go sends to the engine, for the replay checks.
cat > "$dir/sniff.py" <<'PY'
import socket, struct, sys, time
iface, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((iface, 0)); s.settimeout(0.5)
open(f"{out}.ready", "w").close()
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
ip netns exec "$NSA" python3 "$dir/sniff.py" "$VA" "$dir/cap" &
SNIFF_PID=$!
pids+=("$SNIFF_PID")

# Engine as responder: no endpoint; wireguard-go initiates when it has a packet.
start_driver() {  # start_driver NAME [extra args...]
  local name="$1"; shift
  driver_start "$NSA" "$TUNA" 10.77.0.1/24 "$dir/driver-$name.log" --private-key "$KA" \
    --peer-public "$PB" --listen-port 51820 --stats "$dir/stats-$name" "$@"
}

wait_for 10 "the sniffer" test -e "$dir/cap.ready"
start_driver responder --keepalive 1
wait_for 20 "ping B->A (engine responder)" ping_ok "$NSB" 10.77.0.1 || show_stats
wait_for 2 "the engine's response" stat_at_least stats-responder responses_sent 1 || show_stats
wait_for 10 "ping A->B" ping_ok "$NSA" 10.77.0.2 || show_stats

# UDP both ways through the tunnel.
udp_roundtrip() {  # udp_roundtrip LISTEN_NS LISTEN_IP SEND_NS
  local port=$((20000 + RANDOM % 10000))
  ip netns exec "$1" timeout 20 python3 -c "
import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('$2',$port))
open('$dir/udp.ready', 'w').close()
d,a=s.recvfrom(2000); s.sendto(d[::-1],a)" &
  local lp=$!
  wait_for 10 "the UDP listener" test -e "$dir/udp.ready"
  rm -f "$dir/udp.ready"
  local got
  got="$(ip netns exec "$3" timeout 15 python3 -c "
import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)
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
wait_for 10 "the sniffer's captures" test -s "$dir/cap.1" -a -s "$dir/cap.4" || show_stats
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
replay "$dir/cap.4"
wait_for 5 "the replayed data refused" stat_at_least stats-responder replays_refused $((r0 + 1)) || show_stats
replay "$dir/cap.1"
wait_for 5 "the replayed initiation refused" stat_at_least stats-responder initiations_refused $((i0 + 1)) || show_stats
[ "$(stat_of stats-responder responses_sent)" = "$h0" ] || fail "answered a replayed initiation"

# Roaming: wireguard-go moves to another port; traffic continues and the engine follows.
wg_b set "$WGIF" listen-port 51999
wait_for 15 "ping after roaming" ping_ok "$NSB" 10.77.0.1 || show_stats
wait_for 5 "the endpoint update" grep -q "endpoint=10.99.0.2:51999" "$dir/stats-responder" || show_stats
wait_for 10 "ping A->B after roaming" ping_ok "$NSA" 10.77.0.2 || show_stats
driver_stop

# Engine as initiator: a fresh session with the endpoint; the engine's ping starts the handshake.
start_driver initiator --peer-endpoint 10.99.0.2:51999
wait_for 20 "ping A->B (engine initiator)" ping_ok "$NSA" 10.77.0.2 || show_stats
wait_for 2 "the engine's own handshake" stat_at_least stats-initiator handshakes_completed 1 || show_stats
[ "$(stat_of stats-initiator responses_sent)" = "0" ] || fail "engine answered instead of initiating"
wait_for 10 "ping B->A (engine initiator)" ping_ok "$NSB" 10.77.0.1 || show_stats
udp_roundtrip "$NSB" 10.77.0.2 "$NSA" || fail "UDP A->B->A (engine initiator)"
driver_stop
echo "wg_engine_interop: all checks passed"
