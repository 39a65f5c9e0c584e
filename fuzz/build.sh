#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ with clang 16 and libc++.
# Separate from the g++ builds; prints the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
dir="${LOOMCREST_FUZZ_BUILD:-$PWD/build-fuzz}"
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" >/dev/null
cmake --build "$dir" -j "${LOOMCREST_JOBS:-$(nproc)}" >&2
echo "$dir"
