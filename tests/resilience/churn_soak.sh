#!/usr/bin/env bash
# Churn soak: for SOAK_SECONDS, joins, re-keys and removals through the control API as fast as one
# client goes (tests/resilience/churn_api.py: the peer count climbs from LOW to HIGH by joins and
# falls back by removals, every fourth request a re-key, one join past the limit at each top),
# while c1 and c2 (wireguard-go) ping each other through the node every 0.2 s. Every SAMPLE
# seconds the node's RSS, thread count and open descriptors, and its peer count.
#
#   ns c1 (wg 10.8.0.2) ── veth ── ns hub (vpn-server 10.8.0.1/16, control API) ── veth ── ns c2 (wg 10.8.0.3)
#
# It fails when a request fails other than by the documented rules (churn_api.py), when a ping
# stream has a gap of more than 5 s (the clients' traffic stopped), or when, after the warm-up
# (the first third of the samples), the threads vary by more than 2 or the descriptors by more than
# 4 (a request in flight holds one of each), or the RSS of the last third exceeds that of the
# middle third by more than 10% + 2 MiB.
# Prints the samples and writes them, with a PNG plot (gnuplot), to OUT (default
# build/test-artifacts/resilience/churn_soak).
#
# Run as root from the repository's top folder after building:  bash tests/resilience/churn_soak.sh
# Settings: SOAK_SECONDS (600), SAMPLE (10 s), LOW (1000), HIGH (5000), OUT,
# SHORT=1 (the test command's form: 10 s, samples every second, 1000..1300 peers).
set -euo pipefail
cd "$(dirname "$0")/../.."
export VPN_SERVER_BIN=${VPN_SERVER_BIN:-build/vpn-server}
source tests/resilience/lib.bash
e2e_init resil-churn
soak=${SOAK_SECONDS:-600}
sample=${SAMPLE:-10}
low=${LOW:-1000}
high=${HIGH:-5000}
[ "$short" = 1 ] && soak=10 sample=1 low=1000 high=1300
out=${OUT:-${VPN_BUILD_DIR:-build}/test-artifacts/resilience/churn_soak}
mkdir -p "$out"

hub_topology rc
hub_address=10.8.0.1/16
control_more="  max_peers: $((high + 2))
  rate_limit_per_min: 0
"
control_yaml 9183
start_hub node
start_clients

for pair in "c1 10.8.0.3" "c2 10.8.0.2"; do
  read -r c target <<<"$pair"
  ip netns exec "${!c}" ping -D -n -i 0.2 -W 1 -w $((soak + 120)) "$target" >"$out/$c.ping" 2>&1 &
  pids+=($!)
done

samples="$out/samples.txt"
echo "# seconds rss_kib threads fds peers" >"$samples"
start=$SECONDS
ip netns exec "$h" python3 tests/resilience/churn_api.py --url "http://127.0.0.1:$control_port" \
  --token "$admin" --low "$low" --high "$high" --static 2 --seconds "$soak" >"$out/churn.out" 2>&1 &
churn_pid=$!
pids+=("$churn_pid")
t0=$(date +%s.%N)
while kill -0 "$churn_pid" 2>/dev/null; do
  t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  echo "$t $(proc_sample "$hub_pid") $(metric peers)" >>"$samples"
  [ $((SECONDS - start)) -gt $((soak + 120)) ] && fail "the churn did not end"
  sleep "$sample"
done
churn_rc=0
wait "$churn_pid" || churn_rc=$?
keep_captured "$out" "$tag-artifacts"  # the churn client's output, for the secret check
echo "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') $(proc_sample "$hub_pid") $(metric peers)" >>"$samples"
cat "$samples"
gnuplot <<GP
set terminal pngcairo size 1000,700 noenhanced
set output "$out/churn_soak.png"
set multiplot layout 3,1 title "vpn-server under peer churn ($low..$high peers)"
set xlabel "seconds"
set y2tics
set ylabel "RSS MiB"
set y2label "peers"
plot "$samples" using 1:(\$2/1024) with linespoints title "RSS", "" using 1:5 axes x1y2 with lines title "peers"
unset y2tics
unset y2label
set ylabel "threads"
set yrange [0:*]
plot "$samples" using 1:3 with linespoints title "threads"
set ylabel "descriptors"
plot "$samples" using 1:4 with linespoints title "open descriptors"
unset multiplot
GP
echo "plot: $(readlink -f "$out/churn_soak.png")"
cat "$out/churn.out"
load_note
[ "$churn_rc" = 0 ] || fail "requests failed during the churn"

# The longest time between two answered pings of each client (ping -D timestamps), and when it
# began (seconds since the churn began).
stopped=
for c in c1 c2; do
  read -r gap at < <(awk -v t0="$t0" '/bytes from/ { s = substr($1, 2, length($1) - 2) + 0
             if (p && s - p > g) { g = s - p; a = p - t0 } p = s } END {printf "%.2f %.1f\n", g, a}' "$out/$c.ping")
  echo "$c: longest gap between answered pings ${gap}s, from ${at}s"
  awk -v g="$gap" 'BEGIN {exit !(g > 5 || g == 0)}' && stopped+=" $c (${gap}s from ${at}s)"
done
[ -z "$stopped" ] || fail "traffic stopped during the churn:$stopped"

python3 - "$samples" <<'PY'
import sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip() and not l.startswith("#")]
third = max(1, len(rows) // 3)
warm, mid, last = rows[third:], rows[third:2 * third], rows[2 * third:]
rss_mid, rss_last = max(r[1] for r in mid or warm), max(r[1] for r in last)
threads = [int(r[2]) for r in warm]
fds = [int(r[3]) for r in warm]
print("after warm-up (%d of %d samples): RSS %d..%d KiB (middle third max %d, last third max %d),"
      " threads %d..%d, descriptors %d..%d"
      % (len(warm), len(rows), min(r[1] for r in warm), max(r[1] for r in warm), rss_mid, rss_last,
         min(threads), max(threads), min(fds), max(fds)))
bad = []
if max(threads) - min(threads) > 2: bad.append("the threads varied by %d" % (max(threads) - min(threads)))
if max(fds) - min(fds) > 4: bad.append("the descriptors varied by %d" % (max(fds) - min(fds)))
if rss_last > rss_mid * 1.10 + 2048: bad.append("the RSS grew from %d to %d KiB" % (rss_mid, rss_last))
for b in bad: print("FAIL: " + b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
