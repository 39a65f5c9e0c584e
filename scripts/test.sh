#!/usr/bin/env bash
# Builds and runs every test three times: plain, under ASan+UBSan, and the
# Qt-free core under TSan; then replays the fuzz corpora and fuzzes each target
# briefly (LOOMCREST_FUZZ_SECONDS, default 20). Usage: scripts/test.sh [plain|asan|tsan|fuzz]...
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_format.sh
python3 scripts/check_layers.py

JOBS="${LOOMCREST_JOBS:-$(nproc)}"
modes=("$@")
if [ "${#modes[@]}" -eq 0 ]; then modes=(plain asan tsan fuzz); fi

export QT_QPA_PLATFORM=offscreen
# Cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"

# Sanitizer builds: light optimisation and line tables only, to keep compile times down.
san_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")

run_mode() {
  local mode="$1" dir args=()
  if [ "$mode" = "fuzz" ]; then
    echo "=== fuzz (build-fuzz) ==="
    bash fuzz/run.sh "${LOOMCREST_FUZZ_SECONDS:-20}"
    return
  fi
  case "$mode" in
    plain) dir=build; args=(-DLOOMCREST_SANITIZE= -DLOOMCREST_DESKTOP=ON -DLOOMCREST_BENCH=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
    asan) dir=build-asan; args=(-DLOOMCREST_SANITIZE=address -DLOOMCREST_DESKTOP=ON -DLOOMCREST_BENCH=OFF "${san_flags[@]}") ;;
    tsan) dir=build-tsan; args=(-DLOOMCREST_SANITIZE=thread -DLOOMCREST_DESKTOP=OFF -DLOOMCREST_BENCH=OFF "${san_flags[@]}") ;;
    *) echo "unknown mode $mode" >&2; return 2 ;;
  esac
  echo "=== $mode build ($dir) ==="
  # A build folder the demo configured first is a unity build; the tests are not.
  cmake -S . -B "$dir" -G Ninja -DLOOMCREST_WERROR=ON -DBUILD_TESTING=ON -DCMAKE_UNITY_BUILD=OFF "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  # clang-tidy reads the plain build's compile commands; unchanged files are skipped.
  if [ "$mode" = "plain" ]; then python3 scripts/check_tidy.py "$dir" -j "$JOBS"; fi
  echo "=== $mode tests ==="
  local labels=()
  # Benchmarks-only and real-time-sensitive suites are skipped under TSan.
  if [ "$mode" = "tsan" ]; then labels=(-LE "no_tsan"); fi
  # One retry absorbs a timing-sensitive test losing a race on a loaded machine; a real fault fails twice.
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2 "${labels[@]}" || rc=$?
  report_retried "$mode" "$dir"
  # The packages come from the plain build: build, lint, install, run, remove.
  if [ "$rc" = 0 ] && [ "$mode" = "plain" ]; then bash scripts/package_check.sh "$dir" || rc=$?; fi
  # The demo's own build (unity, programs only) must keep building for the README's first command.
  if [ "$rc" = 0 ] && [ "$mode" = "plain" ]; then
    echo "=== demo build (build-demo) ==="
    LOOMCREST_BUILD_DIR=build-demo bash scripts/demo.sh --build-only || rc=$?
  fi
  return "$rc"
}

# Names the tests that failed and then passed on their retry, so a flaky test
# is seen instead of hidden. CTest logs every run of a test in LastTest.log.
report_retried() {
  local mode="$1" log="$2/Testing/Temporary/LastTest.log" flaky
  [ -f "$log" ] || return 0
  flaky="$(awk '
    /^<end of output>$/ { out = 0; next }
    out { next }
    /^Output:$/ { out = 1; next }
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; runs[name]++; next }
    /^Test Passed\.$/ { passed[name] = 1 }
    END { for (n in runs) if (runs[n] > 1 && passed[n]) print "  " n }
  ' "$log" | sort)"
  if [ -n "$flaky" ]; then
    echo "=== $mode: passed only on the retry (flaky) ==="
    echo "$flaky"
  fi
}

# The minutes each mode took, printed after it and, on any exit, for all.
timings=() current=""
add_minutes() {
  timings+=("$(awk -v m="$current" -v s=$((SECONDS - started)) -v note="$1" \
    'BEGIN { printf "%s: %.1f min%s", m, s / 60, note }')")
  current=""
}
print_minutes() {
  local rc=$?
  if [ -n "$current" ]; then add_minutes " (failed)"; fi
  if [ "${#timings[@]}" -gt 0 ]; then
    echo "=== minutes per mode ==="
    printf '  %s\n' "${timings[@]}"
  fi
  return "$rc"
}
trap print_minutes EXIT
for m in "${modes[@]}"; do
  current="$m" started=$SECONDS
  run_mode "$m"
  add_minutes ""
  echo "=== ${timings[-1]} ==="
done
