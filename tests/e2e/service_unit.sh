#!/usr/bin/env bash
# What the package installs, checked without installing it: the install rules stage the files
# into a scratch root, where systemd-analyze verifies the korvel-vpn unit (programs present, man
# page found) and rates its confinement; the version is the same everywhere it is written; and the
# logrotate rule, run against a live node in a namespace, leaves the node writing its next audit
# event into the new file.
#
#   host: cmake --install into $dir/root, systemd-analyze --root=$dir/root
#   ns pk-svc-$$ (lo only): vpn-server, control API on 127.0.0.1:7820, audit log in $dir/log
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
src=$(readlink -f "${VPN_SOURCE_DIR:-$(dirname "$0")/../..}")
build=$(readlink -f "${VPN_BUILD_DIR:-$src/build}")
# The highest overall exposure (systemd-analyze security, 0 best .. 10 worst) the unit may reach.
max_exposure=2.0
e2e_init service-unit

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---- the unit as installed ---------------------------------------------------------------------
root="$dir/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$dir/install.log" ||
  fail "cmake --install: $(cat "$dir/install.log")"
for f in usr/sbin/vpn-server usr/bin/vpn-join usr/libexec/vpn-server/vpn-server-start \
  lib/systemd/system/korvel-vpn.service etc/vpn-server/vpn-server.yaml \
  etc/logrotate.d/vpn-server usr/share/man/man8/vpn-server.8 usr/share/man/man8/vpn-join.8 \
  usr/share/vpn-server/korvel-vpn.default; do
  [ -e "$root/$f" ] || fail "not installed: /$f"
done
echo "ok   the install rules lay out the program, unit, start script, configuration and man pages"

# The targets the unit names come from the host's systemd; the man page from the staged tree.
mkdir -p "$root/etc/systemd/system"
for unit in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
  [ -e "$root$unit" ] || cp -a "$unit" "$root/lib/systemd/system/"
done
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" korvel-vpn.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
echo "ok   systemd-analyze verify korvel-vpn.service"

systemd-analyze security --offline=yes --root="$root" korvel-vpn.service >"$dir/security.txt" 2>&1 ||
  fail "systemd-analyze security: $(cat "$dir/security.txt")"
exposure=$(sed -n 's/.*Overall exposure level for korvel-vpn.service: \([0-9.]*\).*/\1/p' \
  "$dir/security.txt")
[ -n "$exposure" ] || fail "no exposure level: $(tail -5 "$dir/security.txt")"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure $exposure above $max_exposure: $(grep '✗' "$dir/security.txt")"
echo "ok   systemd-analyze security: overall exposure $exposure (at most $max_exposure)"

# ---- one version everywhere --------------------------------------------------------------------
want=$(sed -n 's/^project(vpn-server VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$("$root/usr/sbin/vpn-server" --version 2>&1)" = "vpn-server $want" ] || fail "program version"
[ "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)" = "$want" ] ||
  fail "debian/changelog is not at $want"
grep -qx "readonly version=$want" "$src/packaging/vpn-join" || fail "vpn-join is not at $want"
for page in vpn-server vpn-join; do
  grep -q "^\.TH .* \"vpn-server $want\"" "$src/packaging/$page.8" || fail "$page.8 is not at $want"
done
echo "ok   program, Debian changelog, vpn-join and man pages all say $want"

# ---- audit log rotation ------------------------------------------------------------------------
ns="pk-svc-$$"
new_ns "$ns"
node_keys
mkdir -p "$dir/log"
cat >"$dir/node.yaml" <<YAML
address: 10.8.0.1/24
listen_port: 51820
private_key: $node_priv
dns_upstream: 127.0.0.1
control:
  listen: 127.0.0.1:7820
  auth_token: $secret_admin_token
  rate_limit_per_min: 0
YAML
node_log="$dir/node.log"
ip netns exec "$ns" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 VPN_AUDIT_LOG="$dir/log/audit.log" \
  "$root/usr/sbin/vpn-server" "$dir/node.yaml" >"$node_log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_for 10 "the control server" grep -q '^\[vpn-control\] listening' "$node_log"

refused_request() {  # one auth_failed event for this path
  ip netns exec "$ns" curl -s -m 5 -o /dev/null -H 'Authorization: Bearer wrong' \
    "http://127.0.0.1:7820$1"
}
sed "s|^/var/log/vpn-server/audit.log {|$dir/log/audit.log {|" "$root/etc/logrotate.d/vpn-server" \
  >"$dir/logrotate.conf"
grep -q "^$dir/log/audit.log {" "$dir/logrotate.conf" || fail "the rule names another file"

refused_request /before-rotation
wait_for 5 "the first event" grep -q 'path=/before-rotation' "$dir/log/audit.log"
logrotate -f -s "$dir/logrotate.state" "$dir/logrotate.conf"
refused_request /after-rotation
wait_for 5 "the event after rotation" grep -q 'path=/after-rotation' "$dir/log/audit.log"
grep -q 'path=/before-rotation' "$dir/log/audit.log.1" || fail "rotated file lost the first event"
! grep -q 'path=/after-rotation' "$dir/log/audit.log.1" || fail "the node wrote into the old file"
! grep -q 'path=/before-rotation' "$dir/log/audit.log" || fail "the new file holds the old event"
[ "$(stat -c %a "$dir/log/audit.log")" = 600 ] || fail "new audit log mode"
echo "ok   after logrotate the node writes its next event into the new audit.log (0600)"

# A second rotation compresses the first one (delaycompress).
logrotate -f -s "$dir/logrotate.state" "$dir/logrotate.conf"
zgrep -q 'path=/before-rotation' "$dir/log/audit.log.2.gz" || fail "audit.log.2.gz"
grep -q 'path=/after-rotation' "$dir/log/audit.log.1" || fail "audit.log.1 after two rotations"
echo "ok   the second rotation compresses the first"
node_stop
