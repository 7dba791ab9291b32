#!/usr/bin/env bash
# A clean install as a new operator would do it: a minimal Debian 12 root made by debootstrap
# (cached between runs), booted with systemd-nspawn in its own network namespace; the .deb is
# installed with apt, korvel-vpn is started with the key and token the postinst made, a device
# joins it with the packaged vpn-join and pings it, the audit log survives a logrotate run, the
# confined unit still works as an exit node, POST /api/v1/shutdown leaves the unit stopped and
# disabled, and apt purge removes everything but the key and token. Slow (minutes): not part of
# scripts/test.sh. Run as root from anywhere:
#   bash tests/install/deb_install.sh                    builds the package first
#   VPN_DEB=build-deb/vpn-server_1.5.6_amd64.deb bash tests/install/deb_install.sh
# The root and the downloaded dependency packages are kept in VPN_TEST_CACHE
# (/var/cache/vpn-server-test); delete that folder to start afresh.
#
#   ns pk-ins-$$ (the container: systemd, korvel-vpn, tun 10.8.0.1/24)      ns pk-dev-$$ (device)
#   vc 192.168.79.1/24, default via .254 ──────── veth ──────── vd 192.168.79.2/24 (wg-quick)
set -euo pipefail
src=$(readlink -f "$(dirname "$0")/../..")
cache=${VPN_TEST_CACHE:-/var/cache/vpn-server-test}
suite=bookworm
started=$SECONDS

say() { echo "== $*"; }
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${leader:-}" ] && [ -d "/proc/$leader" ]; then
    incont journalctl -u korvel-vpn --no-pager 2>&1 | tail -30 | sed 's/^/  journal: /' >&2 || true
  fi
  exit 1
}
wait_for() {  # seconds what command...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt "$deadline" ] || fail "timed out waiting for $what"
    sleep 0.5
  done
}

# ---- the package ----------------------------------------------------------------------------
if [ -z "${VPN_DEB:-}" ]; then
  say "building the package (scripts/build-deb.sh)"
  bash "$src/scripts/build-deb.sh" >/dev/null
  VPN_DEB=$(ls "$src"/build-deb/vpn-server_*.deb | head -1)
fi
deb=$(readlink -f "$VPN_DEB")
[ -f "$deb" ] || fail "no package at $VPN_DEB"
say "package $(basename "$deb")"
echo "lintian:"
lintian --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' | sed 's/^/  /' || true

# ---- the cached root ------------------------------------------------------------------------
# The mirror apt already uses on this machine.
mirror=${VPN_TEST_MIRROR:-$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)}
mirror=${mirror:-http://deb.debian.org/debian}
mkdir -p "$cache/archives"
exec 9>"$cache/.lock"
flock 9
base="$cache/$suite-minbase"
if [ ! -e "$base/.complete" ]; then
  say "debootstrap $suite from $mirror into $base (once)"
  rm -rf --one-file-system "$base.partial"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$suite" "$base.partial" \
    "$mirror" >"$cache/debootstrap.log" 2>&1 || fail "debootstrap: $(tail -5 "$cache/debootstrap.log")"
  chroot "$base.partial" apt-get clean
  touch "$base.partial/.complete"
  mv "$base.partial" "$base"
fi

# ---- a fresh copy, the package's dependencies fetched into its apt cache ----------------------
work=$(mktemp -d /tmp/vpn-install.XXXXXX)
root="$work/root"
ins="pk-ins-$$"
dev="pk-dev-$$"
device_conf="$work/pkd$$.conf"
nspawn_pid=""
leader=""
cleanup() {
  set +e
  [ -f "$device_conf" ] && ip netns exec "$dev" wg-quick down "$device_conf" >/dev/null 2>&1
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$leader" ] && incont systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 1 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  ip netns del "$ins" 2>/dev/null
  ip netns del "$dev" 2>/dev/null
  # Never delete through a mount that is still there.
  if findmnt -rn -o TARGET | grep -q "^$root"; then
    echo "cleanup: $root still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
cp -a "$base" "$root"
rm -f "$root/.complete"
# Not in /tmp: the booted container mounts a fresh tmpfs there.
cp "$deb" "$root/root/vpn-server.deb"
cp "$cache"/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
say "fetching the dependencies into the root's apt cache"
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --download-only /root/vpn-server.deb logrotate >"$work/fetch.log" 2>&1 ||
  fail "apt-get --download-only: $(tail -5 "$work/fetch.log")"
cp -n "$root"/var/cache/apt/archives/*.deb "$cache/archives/" 2>/dev/null || true
flock -u 9

# ---- network and boot -----------------------------------------------------------------------
ip netns add "$ins"
ip netns add "$dev"
ip -n "$ins" link set lo up
ip -n "$dev" link set lo up
ip link add vc netns "$ins" type veth peer name vd netns "$dev"
ip -n "$ins" addr add 192.168.79.1/24 dev vc
ip -n "$dev" addr add 192.168.79.2/24 dev vd
ip -n "$ins" link set vc up
ip -n "$dev" link set vd up
ip -n "$ins" route add default via 192.168.79.254 dev vc

say "booting the root with systemd-nspawn"
systemd-nspawn -q -D "$root" --boot --register=no --keep-unit --console=read-only \
  --network-namespace-path="/run/netns/$ins" --capability=CAP_NET_ADMIN \
  --machine="pkvpn$$" >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!

# The container's init: the process that is PID 1 of its own namespace inside our network one.
find_leader() {
  local netns p
  netns=$(stat -L -c %i "/run/netns/$ins")
  for p in /proc/[0-9]*; do
    [ "$(stat -L -c %i "$p/ns/net" 2>/dev/null)" = "$netns" ] || continue
    grep -qs $'^NSpid:\t[0-9]*\t1$' "$p/status" || continue
    leader=${p#/proc/}
    return 0
  done
  return 1
}
incont() {  # a command inside the container, as its root user
  nsenter -t "$leader" -m -u -i -n -p -C -r -w \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
innet() { nsenter -t "$leader" -n "$@"; }  # a host program in the container's network namespace
booted() { incont systemctl is-system-running | grep -qE '^(running|degraded)$'; }
wait_for 60 "the container's init" find_leader
wait_for 120 "the container to boot" booted
ok "booted: $(incont systemctl is-system-running)"

# ---- install --------------------------------------------------------------------------------
say "apt-get install ./vpn-server.deb"
# The dependencies are in the apt cache already: nothing is downloaded.
incont apt-get install -y /root/vpn-server.deb logrotate >"$work/install.log" 2>&1 ||
  fail "apt install: $(cat "$work/install.log")"
grep -E '^(Setting up|vpn-server|korvel-vpn)' "$work/install.log" | sed 's/^/  /' || true
for f in private.key admin.token; do
  [ "$(incont stat -c '%a %U' "/etc/vpn-server/$f")" = "600 root" ] || fail "/etc/vpn-server/$f mode"
done
[ "$(incont stat -c %a /etc/default/korvel-vpn)" = 600 ] || fail "/etc/default/korvel-vpn mode"
incont grep -qx 'VPN_PUBLIC_ENDPOINT=192.168.79.1:51820' /etc/default/korvel-vpn ||
  fail "endpoint: $(incont grep ENDPOINT /etc/default/korvel-vpn)"
[ "$(incont systemctl is-enabled korvel-vpn || true)" = disabled ] || fail "enabled at install"
[ "$(incont systemctl is-active korvel-vpn || true)" = inactive ] || fail "started at install"
ok "installed: key and token 0600, endpoint 192.168.79.1:51820 from the default route, unit disabled and stopped"

# ---- start ----------------------------------------------------------------------------------
token=$(cat "$root/etc/vpn-server/admin.token")
api_code() {  # method path [token]: status code of a request to the API on the container's loopback
  innet curl -s -m 5 -o "$work/body" -w '%{http_code}' -X "$1" \
    -H "Authorization: Bearer ${3:-$token}" "http://127.0.0.1:9190$2"
}
api_up() { [ "$(api_code GET /api/v1/peers)" = 200 ]; }
incont systemctl enable korvel-vpn 2>&1 | sed 's/^/  /'
incont systemctl start korvel-vpn
wait_for 30 "the control API on 127.0.0.1:9190" api_up
[ "$(cat "$work/body")" = "[]" ] || fail "peers: $(cat "$work/body")"
incont systemctl status korvel-vpn --no-pager 2>&1 | sed -n '1,12p' | sed 's/^/  /' || true
ok "systemctl start korvel-vpn: the control API answers on 127.0.0.1:9190 with the generated token"

# The confinement is in force: only the three capabilities, no new privileges, a system call
# filter, a read-only /usr and a writable /etc/vpn-server in the node's own view.
main_pid=$(incont systemctl show -P MainPID korvel-vpn)
status=$(incont cat "/proc/$main_pid/status")
for want in $'CapBnd:\t0000000000003400' $'NoNewPrivs:\t1' $'Seccomp:\t2'; do
  grep -qx "$want" <<<"$status" || fail "node's status lacks \"$want\": $(grep -E 'CapBnd|NoNew|Seccomp' <<<"$status")"
done
! incont nsenter -t "$main_pid" -m touch /usr/lib/pk-probe 2>/dev/null || fail "/usr is writable"
incont nsenter -t "$main_pid" -m sh -c 'touch /etc/vpn-server/.pk-probe && rm /etc/vpn-server/.pk-probe' ||
  fail "/etc/vpn-server is not writable"
ok "the node runs with CapBnd 0x3400 (NET_BIND_SERVICE, NET_ADMIN, NET_RAW), NoNewPrivs, seccomp, /usr read-only"

# Restart=on-failure: a killed node comes back.
incont systemctl kill -s KILL korvel-vpn
restarted() { [ "$(incont systemctl show -P NRestarts korvel-vpn)" = 1 ] && api_up; }
wait_for 30 "the restart after SIGKILL" restarted
ok "after SIGKILL systemd restarts the node (NRestarts=1) and the API answers again"

# ---- a device joins with the packaged vpn-join ----------------------------------------------
mkdir -p "$work/bin"
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/bin/resolvconf"
chmod +x "$work/bin/resolvconf"
innet env PATH="$work/bin:$PATH" "$root/usr/bin/vpn-join" -t "$root/etc/vpn-server/admin.token" \
  -n pk-device -o "$device_conf" http://127.0.0.1:9190 | sed 's/^/  /'
node_pub=$(wg pubkey <"$root/etc/vpn-server/private.key")
grep -qx "PublicKey = $node_pub" "$device_conf" || fail "the node does not use the generated key"
grep -qx 'Endpoint = 192.168.79.1:51820' "$device_conf" || fail "endpoint: $(cat "$device_conf")"
ip netns exec "$dev" env PATH="$work/bin:$PATH" WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
  wg-quick up "$device_conf" >"$work/wg-quick.log" 2>&1 || fail "wg-quick: $(cat "$work/wg-quick.log")"
wait_for 20 "device -> node" ip netns exec "$dev" ping -n -c 1 -W 1 10.8.0.1
innet ss -Hlun 'sport = :53' | grep -q '10.8.0.1:53' || fail "the DNS forwarder is not on 10.8.0.1:53"
ok "a device joined with vpn-join, came up with wg-quick and pings 10.8.0.1; DNS forwarder bound"

# ---- the audit log across a rotation --------------------------------------------------------
incont grep -qP '\tpeer_joined\t127\.0\.0\.1\tname=pk-device ' /var/log/vpn-server/audit.log ||
  fail "no peer_joined in the audit log"
incont logrotate -f /etc/logrotate.d/vpn-server
[ "$(api_code GET /after-rotation wrong-token)" = 401 ] || fail "a wrong token was not refused"
wait_for 5 "the event after rotation" incont grep -q 'path=/after-rotation' /var/log/vpn-server/audit.log
incont grep -q 'peer_joined' /var/log/vpn-server/audit.log.1 || fail "audit.log.1"
ok "after logrotate the node writes into the new /var/log/vpn-server/audit.log"

# ---- the confined unit as an exit node ------------------------------------------------------
incont sed -i 's/^exit_node: false/exit_node: true/' /etc/vpn-server/vpn-server.yaml
incont systemctl restart korvel-vpn
wait_for 30 "NAT" incont sh -c 'journalctl -u korvel-vpn -o cat | grep -q "exit-node NAT enabled"'
[ "$(innet cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || fail "forwarding not switched on"
innet iptables -t nat -S VPN-NAT >/dev/null || fail "no VPN-NAT chain"
incont systemctl stop korvel-vpn
[ "$(innet cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || fail "forwarding not restored"
! innet iptables -t nat -S VPN-NAT >/dev/null 2>&1 || fail "VPN-NAT left behind"
incont sed -i 's/^exit_node: true/exit_node: false/' /etc/vpn-server/vpn-server.yaml
incont systemctl start korvel-vpn
wait_for 30 "the control API after the exit-node run" api_up
ok "as an exit node the confined unit sets up NAT and forwarding and restores them on stop"

# ---- remote shutdown ------------------------------------------------------------------------
[ "$(api_code POST /api/v1/shutdown)" = 200 ] || fail "shutdown: $(cat "$work/body")"
[ "$(cat "$work/body")" = '{"status":"shutting_down"}' ] || fail "shutdown: $(cat "$work/body")"
inactive() { [ "$(incont systemctl is-active korvel-vpn)" = inactive ]; }
wait_for 20 "the unit to stop" inactive
[ "$(incont systemctl is-enabled korvel-vpn || true)" = disabled ] || fail "still enabled"
[ "$(incont systemctl show -P Result korvel-vpn)" = success ] || fail "unit result"
journal=$(incont journalctl -u korvel-vpn -o cat --no-pager)
grep -q '^\[vpn\] shutdown requested via API$' <<<"$journal" || fail "no shutdown line"
ok "POST /api/v1/shutdown: the unit is stopped (result success) and disabled"

# ---- purge ----------------------------------------------------------------------------------
say "apt-get purge vpn-server"
incont apt-get purge -y vpn-server >"$work/purge.log" 2>&1 || fail "purge: $(cat "$work/purge.log")"
grep -E '^(Removing|Purging)' "$work/purge.log" | sed 's/^/  /' || true
for f in /usr/sbin/vpn-server /usr/bin/vpn-join /usr/libexec/vpn-server /lib/systemd/system/korvel-vpn.service \
  /etc/vpn-server/vpn-server.yaml /etc/logrotate.d/vpn-server /etc/default/korvel-vpn \
  /var/log/vpn-server /var/lib/vpn-server /usr/share/doc/vpn-server /usr/share/vpn-server \
  /etc/systemd/system/multi-user.target.wants/korvel-vpn.service; do
  ! incont test -e "$f" || fail "$f left after purge"
done
[ "$(incont ls -A /etc/vpn-server | tr '\n' ' ')" = "admin.token private.key " ] ||
  fail "/etc/vpn-server holds: $(incont ls -A /etc/vpn-server)"
ok "purge removed the package's files, settings, logs and state; the key and token stay"

echo "install test passed in $((SECONDS - started)) s"
