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

BUILD="${VPN_BUILD_DIR:?}"
DRIVER="$BUILD/tests/wg_engine_driver"
ID=$$
NSA="wdra$ID"; NSB="wdrb$ID"; VA="wdrva$ID"; VB="wdrvb$ID"; TUNA="wdrt$ID"; WGIF="wdrg$ID"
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
stat_of() { sed -n "s/^$1=//p" "$TMP/stats" 2>/dev/null || true; }

ip netns add "$NSA"
ip netns add "$NSB"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB"
ip -n "$NSA" addr add 10.98.0.1/24 dev "$VA"
ip -n "$NSB" addr add 10.98.0.2/24 dev "$VB"
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set "$VA" up
ip -n "$NSB" link set "$VB" up

KA="$(wg genkey)"; PA="$(echo "$KA" | wg pubkey)"
KB="$(wg genkey)"; PB="$(echo "$KB" | wg pubkey)"
echo "$KB" > "$TMP/kb"

ip netns exec "$NSB" env WG_PROCESS_FOREGROUND=1 wireguard-go "$WGIF" >"$TMP/wg-go.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -S "/var/run/wireguard/$WGIF.sock" || fail "no UAPI socket"
ip netns exec "$NSB" wg set "$WGIF" private-key "$TMP/kb" listen-port 51821 \
  peer "$PA" allowed-ips 10.76.0.1/32
ip -n "$NSB" addr add 10.76.0.2/24 dev "$WGIF"
ip -n "$NSB" link set "$WGIF" up

ip netns exec "$NSA" "$DRIVER" --private-key "$KA" --peer-public "$PB" --listen-port 51820 \
  --tun "$TUNA" --peer-endpoint 10.98.0.2:51821 --stats "$TMP/stats" >"$TMP/driver.log" 2>&1 &
PIDS+=($!)
wait_for 10 ip -n "$NSA" link show "$TUNA" || fail "driver did not create $TUNA"
ip -n "$NSA" addr add 10.76.0.1/24 dev "$TUNA"
ip -n "$NSA" link set "$TUNA" up

wait_for 20 ip netns exec "$NSA" ping -c 1 -W 1 10.76.0.2 || fail "first ping"
# 135 s of pings, 0.5 s apart: the rekey happens at about 120 s.
ip netns exec "$NSA" ping -i 0.5 -W 1 -w 135 10.76.0.2 > "$TMP/ping.log" 2>&1 || true
sleep 0.5
sent="$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$TMP/ping.log")"
received="$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$TMP/ping.log")"
[ "$(stat_of handshakes_completed)" -ge 2 ] || fail "no second handshake after 120 s"
[ "$(stat_of responses_sent)" = "0" ] || fail "the engine answered instead of initiating"
[ "${sent:-0}" -ge 200 ] || fail "ping stopped early: $(tail -2 "$TMP/ping.log")"
[ $((sent - ${received:-0})) -le 3 ] || fail "pings lost across the rekey: ${received:-0} of $sent"
wait_for 5 ip netns exec "$NSA" ping -c 1 -W 1 10.76.0.2 || fail "ping after rekey"
echo "wg_engine_rekey_slow: rekeyed, ${received} of ${sent} pings answered"
