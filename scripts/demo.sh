#!/usr/bin/env bash
# Installs, builds and runs loomcrest against a local demo planning service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
echo "demo: the desktop program and the demo service are not built yet."
