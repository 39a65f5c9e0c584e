#!/usr/bin/env bash
# Builds the benchmark programs and runs every benchmark against its peer:
#   bash bench/run_all.sh [--quick] [--skip NAME,...] [--only NAME,...] [--dir FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" -j2 --target download_driver pause_bench jobs_bound map_wait minimal_window minimal_window_linked api_bench \
  xdcc_bench loomcrest loomcrest-gui loomcrest-demo-service
exec python3 bench/run_all.py --build "$BUILD" "$@"
