#!/usr/bin/env bash
# Installs what is needed, builds vpn-server and runs it in self-hosted mode with the bundled
# example configuration. On first run it creates the node's private key and an administrator token
# in $VPN_STATE_DIR (default /etc/vpn-server), each mode 0600. Run as root; stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

state=${VPN_STATE_DIR:-/etc/vpn-server}
config=${VPN_CONFIG_FILE:-examples/vpn-server.yaml}

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vpn-server >/dev/null

umask 077
mkdir -p "$state"
if [ ! -s "$state/private.key" ]; then
  build/vpn-server --genkey 2>&1 | sed -n 's/^Private: //p' >"$state/private.key"
  echo "created $state/private.key" >&2
fi
if [ ! -s "$state/admin.token" ]; then
  head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n' >"$state/admin.token"
  echo "created $state/admin.token (the control API's administrator token)" >&2
fi

VPN_PRIVATE_KEY=$(cat "$state/private.key")
VPN_ADMIN_TOKEN=$(cat "$state/admin.token")
export VPN_PRIVATE_KEY VPN_ADMIN_TOKEN KORVEL_SELF_HOSTED=1
exec build/vpn-server "$config"
