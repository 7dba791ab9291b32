#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   build/        the program, unit tests, corpus replays, end-to-end tests (network namespaces),
#                 then the secret check on what the end-to-end tests captured
#   build-asan/   unit tests and corpus replays under AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/   concurrency tests under ThreadSanitizer
#   build-fuzz/   libFuzzer targets (clang), each fuzzed for FUZZ_SECONDS (default 10)
# Exits non-zero on any failure. Run as root from the repository's top folder.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-10}
passed=0
failed=0
summary=$(mktemp)
# What the end-to-end tests captured (node output, standard error, audit files), kept for the
# secret check (tests/e2e/lib/secrets.bash) and removed at the end.
e2e_captured=$(mktemp -d /tmp/vpn-e2e-captured.XXXXXX)
trap 'rm -f "$summary"; rm -rf "$e2e_captured"' EXIT

bash scripts/install-deps.sh

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
  if ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
    grep -E 'error' "$dir.build.log" | head -40
    tail -30 "$dir.build.log"
    echo "build failed in $dir" >&2
    exit 1
  fi
  grep -E 'warning:' "$dir.build.log" || true
}

run_ctest() {  # title, dir, ctest args...
  local title=$1 dir=$2
  shift 2
  echo "== $title"
  local out rc=0
  out=$(cd "$dir" && ctest --output-on-failure --no-tests=ignore "$@" 2>&1) || rc=$?
  echo "$out" | grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: ' || true
  local line total bad
  line=$(echo "$out" | grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -1 || true)
  if [ -n "$line" ]; then
    total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
    bad=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  if [ $rc -ne 0 ] && [ -z "$line" ]; then failed=$((failed + 1)); fi
  echo "$title: $line" >>"$summary"
}

mkdir -p build build-asan build-tsan build-fuzz

configure build
run_ctest "unit tests and corpus replays" build -j"$jobs" -LE e2e
VPN_E2E_LOG_DIR="$e2e_captured" run_ctest "end-to-end tests" build -L e2e
echo "== secrets in what the end-to-end tests captured"
if bash scripts/check-secrets.sh "$e2e_captured" build/Testing/Temporary/LastTest.log; then
  passed=$((passed + 1))
  echo "secret check: passed" >>"$summary"
else
  failed=$((failed + 1))
  echo "secret check: FAILED (files and secrets named above)" >>"$summary"
fi

configure build-asan -DVPN_SANITIZE=ON -DVPN_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "unit tests under ASan+UBSan" build-asan -j"$jobs" -L unit

configure build-tsan -DVPN_TSAN=ON -DVPN_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 run_ctest "concurrency tests under TSan" build-tsan -j"$jobs"

CC=clang CXX=clang++ configure build-fuzz -DVPN_FUZZ=ON -DVPN_BENCH=OFF
echo "== fuzzing, ${fuzz_seconds}s per target"
for target in build-fuzz/tests/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target" _fuzz)
  work=$(mktemp -d)
  cp -r "tests/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$work/" \
       -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    passed=$((passed + 1))
    echo "fuzz $name: clean for ${fuzz_seconds}s"
  else
    failed=$((failed + 1))
    echo "fuzz $name: FAILED"
    tail -40 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done

echo "== summary"
cat "$summary"
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
