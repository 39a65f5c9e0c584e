#!/usr/bin/env bash
# Replays every checked-in corpus, then fuzzes each target for a while.
# Exits non-zero when any target crashes (artifacts under build-fuzz/artifacts/).
# Usage: fuzz/run.sh [seconds per target, default 20] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(ls fuzz/corpus)
fi

dir="$(bash fuzz/build.sh)"
artifacts="$dir/artifacts"
mkdir -p "$artifacts"
# New inputs go to a scratch folder; the checked-in seeds stay as they are.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for t in "${targets[@]}"; do
  bin="$dir/fuzz/fuzz_$t"
  seeds="fuzz/corpus/$t"
  mkdir -p "$scratch/$t"
  echo "=== fuzz $t: replay $(ls "$seeds" | wc -l) seeds, then ${seconds}s ==="
  if ! "$bin" -runs=0 "$seeds" 2>"$scratch/$t.log" ||
    ! "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$scratch/$t" "$seeds" 2>>"$scratch/$t.log"; then
    tail -n 60 "$scratch/$t.log"
    failed+=("$t")
    continue
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$scratch/$t.log" | tr '\n' ' '
  echo
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran clean for ${seconds}s each"
