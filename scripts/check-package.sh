#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with apt as a user would
# ("apt install ./brackenhold_*.deb"), mounts the drive from the installed host against the test
# server, and removes the package again. Changes the system: CI runs it, as root.
#   check-package.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${BKH_BUILD_DIR:-$here/build}}" && pwd)
# shellcheck source=scripts/install-common.sh
source "$here/scripts/install-common.sh"
finish() {
  cleanup_work
  dpkg-query -W brackenhold > /dev/null 2>&1 && apt-get remove -y -q brackenhold > /dev/null
  true
}
trap finish EXIT

rm -f "$build"/brackenhold_*.deb
(cd "$build" && cpack -G DEB > "$work/cpack.log") || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/brackenhold_*.deb)
dpkg-deb --field "$deb" Depends
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" > "$work/apt.log" || { cat "$work/apt.log" >&2; exit 1; }
host=/usr/$(sed -n 's/^CMAKE_INSTALL_LIBEXECDIR:[A-Z]*=//p' "$build/CMakeCache.txt")/BKHFileProvider
dpkg -L brackenhold | grep -qx "$host" || { echo "the package has no $host" >&2; exit 1; }
start_server
check_mount "$host"
echo "package $(basename "$deb") installed with apt and its drive host mounted"
