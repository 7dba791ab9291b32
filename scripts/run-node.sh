#!/usr/bin/env bash
# Installs what is needed, builds vpn-server and runs it in self-hosted mode with the bundled
# example configuration, through the same start script as the korvel-vpn service: on first run it
# creates the node's private key and an administrator token in $VPN_STATE_DIR (default
# /etc/vpn-server), each mode 0600, and it gives devices the endpoint $VPN_PUBLIC_ENDPOINT or,
# when unset, the default route's address. Run as root; stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vpn-server >/dev/null

export KORVEL_SELF_HOSTED=1
export VPN_STATE_DIR=${VPN_STATE_DIR:-/etc/vpn-server}
export VPN_CONFIG_FILE=${VPN_CONFIG_FILE:-examples/vpn-server.yaml}
export VPN_SERVER_BIN=$PWD/build/vpn-server
exec packaging/vpn-server-start
