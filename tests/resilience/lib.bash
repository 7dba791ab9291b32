# Shared pieces of the resilience scenarios (tests/resilience/*.sh): the hub topology of
# bench/lib/hubs.bash (wireguard-go clients c1 10.8.0.2 and c2 10.8.0.3 around a hub 10.8.0.1 that is
# vpn-server or wireguard-go), the short or long form, the node's control API and its process
# figures. Sourced from the repository's top folder, never run on its own.
#   SHORT=1                 the short form the test command runs (a few seconds per scenario)
#   control_yaml <port>     a control section on 127.0.0.1:<port> with $admin; sets hub_yaml,
#                           and hub_env so that the audit log is $dir/audit.log
#   metric <name>           a counter of GET /api/v1/metrics (hub namespace)
#   proc_sample <pid>       "<RSS KiB> <threads> <open descriptors>"
#   load_note               the machine's load, printed beside every figure (it is shared)
#   bound_run <seconds> <command...>   the command, ended after <seconds> at the latest
#   fail <text>             prints FAIL and the end of the node's log, exits 1
source tests/e2e/lib/netns.bash
source bench/lib/hubs.bash
short=${SHORT:-0}
admin=$secret_admin_token

control_yaml() {
  control_port=$1
  hub_env=(VPN_AUDIT_LOG="$dir/audit.log")
  hub_yaml="control:
  listen: 127.0.0.1:$1
  auth_token: $admin
${control_more:-}"
}

metric() {
  ip netns exec "$h" curl -sS -m 5 -H "Authorization: Bearer $admin" \
    "http://127.0.0.1:$control_port/api/v1/metrics" | awk -v n="vpn_$1_total" '$1 == n {print $2}'
}

proc_sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$1/status")
  fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$rss $threads $fds"
}

fail() {
  echo "FAIL: $*" >&2
  [ -n "${node_log:-}" ] && [ -f "$node_log" ] && tail -n 20 "$node_log" | sed 's/^/  node: /' >&2
  exit 1
}

load_note() { echo "load: $(uptime | sed 's/.*load average: //')"; }

bound_run() { timeout --signal=TERM --kill-after=5 "$@"; }
