#!/usr/bin/env bash
# Installs every Debian package that building, testing and running vpn-server need.
# Idempotent and quiet: prints nothing unless something fails. Run as root.
set -euo pipefail

packages=(
  # build
  cmake make g++ pkg-config ca-certificates
  libssl-dev libyaml-dev nlohmann-json3-dev libsqlite3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  python3 python3-jwt python3-cryptography curl wrk iperf3 dnsutils dnsmasq-base coturn gnuplot-nox
  wireguard-go wireguard-tools iputils-ping procps psmisc sqlite3
  chromium python3-websocket
  # Debian package, service unit and join command (scripts/build-deb.sh, tests/install/)
  debhelper dpkg-dev lintian systemd logrotate jq debootstrap systemd-container
  # run time
  iproute2 iptables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
         --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
