#!/usr/bin/env bash
# Builds the libFuzzer targets and the package libraries they link into
# build-fuzz/ with clang 19 (g++ 12's libstdc++), under ASan and UBSan.
# Separate from the g++ builds; prints the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
dir="${LOOMCREST_FUZZ_BUILD:-$PWD/build-fuzz}"
# A folder configured from another source tree (the fuzz build was once a
# project of its own in fuzz/) starts afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DLOOMCREST_FUZZ=ON -DLOOMCREST_SANITIZE=address \
  -DLOOMCREST_WERROR=ON -DLOOMCREST_DESKTOP=OFF -DBUILD_TESTING=OFF >/dev/null
mapfile -t targets < <(ls fuzz/corpus | sed 's/^/fuzz_/')
cmake --build "$dir" -j "${LOOMCREST_JOBS:-$(nproc)}" --target "${targets[@]}" >&2
echo "$dir"
