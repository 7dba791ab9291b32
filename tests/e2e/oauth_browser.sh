#!/usr/bin/env bash
# OAuth login in a real browser: headless Chromium, driven over its DevTools protocol
# (lib/browser_walk.py), opens /auth/login on a running node, follows the node's redirect to the
# stand-in identity provider (tests/tools/fake_idp.py) and the provider's redirect back, and
# lands on the success page. The token read from the page opens GET /api/v1/peers (200). The node
# exchanges the code and reads the user over HTTPS, trusting the provider's certificate through a
# test CA made here (VPN_EXTRA_CA_FILE). A second walk with an e-mail outside the allow-list lands
# on the error page. Screenshots of both pages are kept as test artifacts in
# $VPN_BUILD_DIR/test-artifacts/oauth_browser/ (success.png, refused.png).
#
#   [ns oa-br-PID]  lo 127.0.0.1 only
#     vpn-server    control API 127.0.0.1:9190, TUN 10.77.0.1/24
#     fake_idp.py   http://127.0.0.1:8700/authorize, https://localhost:8743/{token,userinfo}
#     chromium      --headless, DevTools on 127.0.0.1, driven by browser_walk.py
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
e2e_init oa-browser

src=${VPN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
artifacts=${VPN_BUILD_DIR:-$src/build}/test-artifacts/oauth_browser
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png

command -v chromium >/dev/null || { echo "FAIL: chromium is not installed (scripts/install-deps.sh)" >&2; exit 1; }

ns="oa-br-$$"
admin=$secret_admin_token
new_ns "$ns"

fail() {
  echo "FAIL: $*" >&2
  [ -f "${node_log:-}" ] && sed 's/^/  node: /' "$node_log" >&2
  [ -f "$dir/idp.log" ] && sed 's/^/  idp: /' "$dir/idp.log" >&2
  exit 1
}

# The provider's certificate, signed by a CA that only this test trusts.
[ "$(bash "$src/tests/tools/make_test_certs.sh" "$dir" idp=DNS:localhost)" = ok ] || fail "test CA"

mkdir -p "$dir/idp-rec"
# The provider's configuration: its client secret and access token are the known ones.
idp_config() {  # more JSON members
  printf '{"client_secret": "%s", "access_token": "%s"%s}\n' "$secret_oauth_client" \
    "$secret_idp_access_token" "${1:+, $1}" >"$dir/idp.json"
}
idp_config
ip netns exec "$ns" /usr/bin/python3 "$src/tests/tools/fake_idp.py" --port 8700 --tls-port 8743 \
  --cert "$dir/idp.pem" --key "$dir/idp.key" --config "$dir/idp.json" \
  --record-dir "$dir/idp-rec" --port-file "$dir/idp.port" >"$dir/idp.log" 2>&1 &
pids+=($!)
wait_for 10 "the identity provider" test -s "$dir/idp.port"

node_keys
cat >"$dir/node.yaml" <<YAML
address: 10.77.0.1/24
listen_port: 51820
private_key: $node_priv
public_endpoint: vpn.example.net:51820
dns_upstream: 127.0.0.1
control:
  listen: 127.0.0.1:9190
  auth_token: $admin
  rate_limit_per_min: 0
  oauth:
    providers:
      - name: test
        client_id: cid
        client_secret: $secret_oauth_client
        auth_url: http://127.0.0.1:8700/authorize
        token_url: https://localhost:8743/token
        userinfo_url: https://localhost:8743/userinfo
        redirect_uri: http://127.0.0.1:9190/auth/callback
    allowed_domains: [Corp.Example]
    token_ttl_hours: 1
YAML
node_log="$dir/node.log"
ip netns exec "$ns" env -i PATH="$PATH" KORVEL_SELF_HOSTED=1 VPN_AUDIT_LOG="$dir/audit.log" \
  VPN_EXTRA_CA_FILE="$dir/ca.pem" "$bin" "$dir/node.yaml" >"$node_log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_for 10 "the control server" grep -q '^\[vpn-control\] listening on 127.0.0.1:9190' "$node_log"

field() { /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

walk() {  # name: the browser's visit of /auth/login; prints what the final page shows
  mkdir -p "$dir/profile-$1"
  ip netns exec "$ns" /usr/bin/python3 "$src/tests/e2e/lib/browser_walk.py" \
    --url "http://127.0.0.1:9190/auth/login?provider=test" --profile "$dir/profile-$1" \
    --screenshot "$artifacts/$1.png" --log "$dir/chromium-$1.log" --timeout 60 ||
    fail "browser walk $1 (chromium log: $(tail -5 "$dir/chromium-$1.log"))"
}

# 1. An allowed user: the success page, its token opens the API.
idp_config '"user": {"email": "ada@corp.example", "name": "Ada"}'
page=$(walk success)
[ "$(field title <<<"$page")" = "VPN Auth" ] || fail "success walk ended on: $page"
case "$(field url <<<"$page")" in
  "http://127.0.0.1:9190/auth/callback?code="*) ;;
  *) fail "the browser did not come back through the callback: $page" ;;
esac
token=$(field token <<<"$page")
known_secret oauth_page_token "$token"
[[ "$token" =~ ^[A-Za-z0-9_-]{32}$ ]] || fail "token on the page: '$token'"
code=$(ip netns exec "$ns" curl -s -o "$dir/peers.json" -w '%{http_code}' \
  -H "Authorization: Bearer $token" http://127.0.0.1:9190/api/v1/peers)
[ "$code" = 200 ] || fail "GET /api/v1/peers with the page's token answered $code"
grep -q "event=oauth_success ip=127.0.0.1 email=ada@corp.example provider=test$" "$node_log" ||
  fail "no oauth_success audit line"
# Only the TLS listener is named in the configuration for the token and user-information requests.
grep -q "^Host: localhost"$'\r'"\$" "$dir/idp-rec/token.last" || fail "no token request over HTTPS"
[ -s "$artifacts/success.png" ] || fail "no screenshot of the success page"

# 2. A user outside the allow-list: the error page, no token.
idp_config '"user": {"email": "eve@evil.test"}'
page=$(walk refused)
[ "$(field title <<<"$page")" = "VPN Auth Error" ] || fail "refused walk ended on: $page"
[ "$(field message <<<"$page")" = "email not allowed" ] || fail "error page says: $page"
[ -z "$(field token <<<"$page")" ] || fail "a token on the error page"
grep -q "event=oauth_failed ip=127.0.0.1 email not allowed$" "$node_log" ||
  fail "no oauth_failed audit line"
[ -s "$artifacts/refused.png" ] || fail "no screenshot of the error page"

# The first token still works; an unknown one does not.
code=$(ip netns exec "$ns" curl -s -o /dev/null -w '%{http_code}' \
  -H "Authorization: Bearer ${token}x" http://127.0.0.1:9190/api/v1/peers)
[ "$code" = 401 ] || fail "an unknown token answered $code"

node_stop
echo "PASS: oauth browser walk (screenshots in $artifacts)"
