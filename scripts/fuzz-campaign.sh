#!/bin/bash
# Longer fuzzing than the test command's 10 s per target. Each libFuzzer target of build-fuzz/ (built
# here as scripts/test.sh builds it) runs FUZZ_SECONDS (default 300) under ASan+UBSan on a copy of
# its committed corpus; what reached new coverage is then merged back into tests/fuzz/corpus/<name>
# (libFuzzer's -merge=1: the committed corpus grows only by inputs that add coverage). A crash ends
# that target's run and stays in .fuzz-work/<name>/ (crash-*, leak-*, timeout-*, with run.log) to
# become a corpus entry and a test once it is fixed. Every run appends one line to
# .fuzz-work/runs.tsv: start (UTC), target, seconds, executions, corpus files before and after, result.
# It runs at nice 19 (FUZZ_NICE) so that it only takes what the machine leaves idle.
#
#   bash scripts/fuzz-campaign.sh              every target, one after the other
#   bash scripts/fuzz-campaign.sh jwt config   the named targets only
#   bash scripts/fuzz-campaign.sh --table      executions and seconds per target over all runs
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-300}
niceness=${FUZZ_NICE:-19}
log=.fuzz-work/runs.tsv
mkdir -p .fuzz-work

if [ "${1:-}" = --table ]; then
  [ -f "$log" ] || { echo "no runs yet"; exit 0; }
  printf '%-16s %5s %8s %14s %7s\n' target runs seconds executions crashes
  awk -F'\t' '{runs[$2]++; secs[$2] += $3; execs[$2] += $4; if ($7 != "clean") bad[$2]++}
    END {for (t in runs) printf "%-16s %5d %8d %14d %7d\n", t, runs[t], secs[t], execs[t], bad[t]}' \
    "$log" | sort
  exit 0
fi

if [ ! -d build-fuzz ] || [ ! -f build-fuzz/CMakeCache.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVPN_FUZZ=ON -DVPN_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
nice -n "$niceness" cmake --build build-fuzz -j"$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/tests/*_fuzz; do targets+=("$(basename "$t" _fuzz)"); done
fi

status=0
for name in "${targets[@]}"; do
  bin="build-fuzz/tests/${name}_fuzz"
  corpus="tests/fuzz/corpus/$name"
  [ -x "$bin" ] || { echo "no fuzz target $name" >&2; exit 2; }
  mkdir -p "$corpus"
  work=".fuzz-work/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp -r "$corpus/." "$work/corpus/"
  before=$(find "$corpus" -type f | wc -l)
  started=$(date -u +%FT%TZ)
  result=clean
  if ! nice -n "$niceness" "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
       -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" >"$work/run.log" 2>&1; then
    result=crash
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/run.log" | tail -1)
  nice -n "$niceness" "$bin" -merge=1 "$corpus" "$work/corpus" >"$work/merge.log" 2>&1 || true
  after=$(find "$corpus" -type f | wc -l)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$started" "$name" "$seconds" "${execs:-0}" "$before" \
    "$after" "$result" >>"$log"
  echo "fuzz $name: $result, ${seconds}s, ${execs:-0} executions, corpus $before -> $after"
  [ "$result" = clean ] && rm -rf "$work/corpus"
done
exit $status
