#!/usr/bin/env bash
# Configures and builds into ./build (or $BKH_BUILD_DIR): the whole tree, or only the targets
# named (bash scripts/build.sh Brackenhold BKHFileProvider). BKH_BUILD_TESTS=OFF leaves out the
# tests and the benchmarks (a build that only ships, such as the package's).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BKH_BUILD_TYPE:-RelWithDebInfo} \
  -DBKH_BUILD_TESTS=${BKH_BUILD_TESTS:-ON} >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$build" -j "${BKH_JOBS:-$(nproc)}" "${targets[@]}"
