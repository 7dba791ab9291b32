# The secrets every end-to-end script runs with, in one place, and the keeping of what the scripts
# captured (node output, standard error, audit files) for the secret check that ends the test
# command (scripts/check-secrets.sh). Sourced by lib/netns.bash and by the scripts that do without it.
#
#   known_secret_names              the variables below that hold a secret, for the check
#   new_key <file>                  writes the next of the known WireGuard private keys (0600)
#   known_secret <name> <value>     a secret only known at run time (made by the program under test)
#   keep_captured <dir> <tag>       copies the captured output files under <dir> into
#                                   $VPN_E2E_LOG_DIR/<tag>.<pid>/ when the test command set it
#
# The check looks for each value in every kept file, so the values are long enough not to turn up
# by chance. A script needing more keys than listed fails in new_key.

known_wg_keys=(
  UBdkzQ8ZSdOHS5wa9Ez/GV0RbN84BNRgoyx/LKuQNnA= aIJ/HeRAvUEzro0tWzuO3tej5Vm0+SN5LcVBaUD08Fg=
  uP9j309NrVweVqCo8GphIiiIablFkX883iS/F689lm0= 0J43VhZNnaT2xWGpa3wgnoFOgWWvYUGgIDjugKoNbls=
  2DmGxvzWgnkwjcnfttZ5CwW8fVwfluAxQEPNQAFlPHw= 0MKN9JjsVlCuybm4kySYDLJmTCvwvbM79mBm0+ZzA28=
  sFOMstlHR9AI1Nh3/UchKHCkQfE8zmTCDqApFa4+kWk= AB/XYzRL+E2Rbf7BfzPQxqfABDPx87aH+/Ns4rBBSF4=
  mP9/n+ALC+p0tNfotE5t15v6ZOkho43Qe4o4cYJZqF0= qBqb05QVM2oOpZTNq3tVLbX2DuUZyXLzpejZC4VeAkI=
  QEh12JjYNdIrccBIqJYpgNDjAgFXUkjpIfLm2SCE+H0= qMW1eNib39z9yF1285CdgG92Owd18s81qFtDqMKf60A=
  6I00xldg7lEt1Y7ErRwyt1hFRgeWOTu0fZK4oQWUvWc= oH2PJ9Sj8LNjTYAQQm25+rUrsST3Y7w4Kp5ezIcIqG8=
  WJuWZ/vf4Phb0Fr5t1yiBOvi9QxsRq3swBkdup/4pmI= +Iasevd4F6NiO4DTIKEet7e3UQR35rXCJGBY3GeJIHw=
)
secret_admin_token=e2e-admin-token-5f3c9a1d   # control.auth_token of the scripts' nodes
secret_relay=e2e-relay-secret-8b2e61f0       # RELAY_AUTH_SECRET
secret_tunnel_token=e2e-tunnel-token-c47d2a93 # the tunnel service's token
secret_oauth_client=e2e-oauth-secret-19ab7e54 # an identity provider's client_secret
secret_idp_access_token=e2e-idp-access-7c21d9e0 # the access token it hands out
# Fixed in the fakes and the scripts that talk to them.
secret_control_test_token=test-admin-token    # tests/tools/control_test_server
secret_account_token=acct-tok                 # account service answers (account_login.sh)
secret_account_vpn_token=vpn-admin
secret_account_tunnel_token=tun-secret
secret_file_admin=file-admin

known_secret_names=(secret_admin_token secret_relay secret_tunnel_token secret_oauth_client
  secret_idp_access_token secret_control_test_token secret_account_token secret_account_vpn_token
  secret_account_tunnel_token secret_file_admin)

next_known_key=0
new_key() {  # file
  if [ "$next_known_key" -ge "${#known_wg_keys[@]}" ]; then
    echo "FAIL: more keys wanted than tests/e2e/lib/secrets.bash lists" >&2
    return 1
  fi
  (umask 077 && printf '%s\n' "${known_wg_keys[$next_known_key]}" >"$1")
  next_known_key=$((next_known_key + 1))
}

known_secret() {  # name value
  [ -n "${VPN_E2E_LOG_DIR:-}" ] || return 0
  printf '%s\t%s\n' "$1" "$2" >>"$VPN_E2E_LOG_DIR/runtime-secrets"
}

# Files of output: *.log (and rotated *.log.N), *.err, *.out, out, err, stdout, stderr. Keys,
# configurations and credential stores hold secrets by design and are left out.
keep_captured() {  # dir tag
  [ -n "${VPN_E2E_LOG_DIR:-}" ] && [ -d "$1" ] || return 0
  local to="$VPN_E2E_LOG_DIR/$2.$$"
  mkdir -p "$to"
  (cd "$1" && find . -type f \( -name '*.log' -o -name '*.log.[0-9]*' -o -name '*.err' -o -name '*.out' \
      -o -name out -o -name err -o -name stdout -o -name stderr \) -print0 |
    xargs -0 -r cp --parents -t "$to")
}
