#!/usr/bin/env bash
# The long randomised schedule run: the worker against faulty fakes with a
# random stop, over many seeds (tests/worker/random_schedule.h).
#   bash bench/schedule/run.sh [SEEDS] [FIRST]    (default 2000 seeds from 1)
# Prints the summary line of the run and the machine's load before and after;
# exits non-zero when any seed broke a promise (each one prints its replay line).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
SEEDS=${1:-2000}
FIRST=${2:-1}
cmake --build "$BUILD" --target worker_random_schedule_test
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
status=0
LOOMCREST_SCHEDULE_SEEDS=$SEEDS LOOMCREST_SCHEDULE_FIRST=$FIRST \
  "$BUILD/tests/worker/worker_random_schedule_test" --gtest_brief=1 || status=$?
end=$(date +%s.%N)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); wall $(echo "$end - $start" | bc) s"
exit $status
