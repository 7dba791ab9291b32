#!/usr/bin/env bash
# Slow (about 2.5 minutes): a real-time rekey of the WireGuard engine while traffic flows.
# The engine (tests/tools/wg_engine_driver) initiates to wireguard-go and pings it every 0.5 s;
# after REKEY_AFTER_TIME (120 s) it must start a new handshake by itself, complete it, and the
# pings must keep getting answers across the key change.
#
#   netns $NSA                                   netns $NSB
#   wg_engine_driver  udp 10.98.0.1:51820        wireguard-go $WGIF  udp 10.98.0.2:51821
#   tun $TUNA 10.76.0.1/24                       $WGIF 10.76.0.2/24
#        veth $VA 10.98.0.1/24  <------------>  veth $VB 10.98.0.2/24
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init wger

ID=$$
NSA="wdra$ID"; NSB="wdrb$ID"; VA="wdrva$ID"; VB="wdrvb$ID"; TUNA="wdrt$ID"; WGIF="wdrg$ID"

fail() { echo "FAIL: $*" >&2; cat "$dir/stats" >&2 || true; exit 1; }
stat_of() { sed -n "s/^$1=//p" "$dir/stats" 2>/dev/null || true; }

new_ns "$NSA"
new_ns "$NSB"
veth "$NSA" "$VA" 10.98.0.1/24 "$NSB" "$VB" 10.98.0.2/24

new_key "$dir/engine.key"
KA=$(cat "$dir/engine.key"); PA=$(wg pubkey <<<"$KA")
wg_client "$NSB" "$WGIF" 10.76.0.2/24 "$PA" "" 10.76.0.1/32 51821
PB=$client_pub

driver_start "$NSA" "$TUNA" 10.76.0.1/24 "$dir/driver.log" --private-key "$KA" --peer-public "$PB" \
  --listen-port 51820 --peer-endpoint 10.98.0.2:51821 --stats "$dir/stats"

wait_for 20 "the first ping" ping_ok "$NSA" 10.76.0.2 || fail "first ping"
# 135 s of pings, 0.5 s apart: the rekey happens at about 120 s.
ip netns exec "$NSA" ping -i 0.5 -W 1 -w 135 10.76.0.2 > "$dir/ping.log" 2>&1 || true
sleep 0.5
sent="$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$dir/ping.log")"
received="$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$dir/ping.log")"
[ "$(stat_of handshakes_completed)" -ge 2 ] || fail "no second handshake after 120 s"
[ "$(stat_of responses_sent)" = "0" ] || fail "the engine answered instead of initiating"
[ "${sent:-0}" -ge 200 ] || fail "ping stopped early: $(tail -2 "$dir/ping.log")"
[ $((sent - ${received:-0})) -le 3 ] || fail "pings lost across the rekey: ${received:-0} of $sent"
wait_for 5 "a ping after the rekey" ping_ok "$NSA" 10.76.0.2 || fail "ping after rekey"
echo "wg_engine_rekey_slow: rekeyed, ${received} of ${sent} pings answered"
