#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private session bus,
# with an unlocked keyring and fresh HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR. The tests include
# a staging install of the build (install_check); under CI the Debian package is also built,
# installed on this machine with apt and its drive host mounted (scripts/check-package.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BKH_BUILD_DIR:-$here/build}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/home" "$scratch/config" "$scratch/runtime"
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_RUNTIME_DIR=$scratch/runtime
export QT_QPA_PLATFORM=offscreen
export BKH_TEST_ROOT=$here

status=0
dbus-run-session -- bash -c '
  echo -n bkh-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  ctest --test-dir "$0" --output-on-failure -j "${BKH_TEST_JOBS:-$(nproc)}" --timeout 600 "${@}"
' "$build" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  # The failed checks once more, last: a long log is often read from its end.
  echo "Failed checks:"
  grep -hE -A3 '^FAIL!' "$build/Testing/Temporary/LastTest.log" | cut -c1-600 || true
  exit "$status"
fi

if [ "${CI:-}" = true ] && [ $# -eq 0 ]; then
  bash "$here/scripts/check-package.sh" "$build"
fi
