#!/usr/bin/env bash
# The long power-cut run: builds what it needs and cuts 1,000 times over every scenario and both models.
#   bash bench/powercut/run.sh [CUTS] [SEED]      (default 1000 cuts, seed 1)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" -j2 --target loomcrest loomcrest-demo-service powercut_fs
exec python3 bench/powercut/run.py --build "$BUILD" --cuts "${1:-1000}" --seed "${2:-1}" --dir /var/tmp
