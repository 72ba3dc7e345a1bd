#!/usr/bin/env bash
# Configures and builds the whole tree into ./build (or $BKH_BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BKH_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "${BKH_JOBS:-$(nproc)}"
