#!/usr/bin/env bash
# Installs every Debian and npm package the build, the application and the tests need; with
# "--no-test-packages" not the npm packages that only the tests use. Safe to run again: it
# installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(build-essential cmake ninja-build pkg-config git curl time ca-certificates
      qt6-base-dev qt6-base-dev-tools libqt6dbus6 qt6-webengine-dev qt6-pdf-dev qtkeychain-qt6-dev
      libgl-dev libfuse3-dev fuse3 libcpp-httplib-dev libssl-dev libnss3-tools xvfb xauth dbus dbus-x11
      gnome-keyring libsecret-tools lsof imagemagick trayer iproute2
      adwaita-icon-theme desktop-file-utils dpkg-dev file appstream rsync bindfs)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${1:-}" != --no-test-packages ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Azurite, pinned with its lock file, for the Azure Blob tests.
if [ "${1:-}" != --no-test-packages ] && [ -f "$here/tests/azurite/package.json" ] && [ ! -x "$here/tests/azurite/node_modules/.bin/azurite" ]; then
  (cd "$here/tests/azurite" && npm ci --no-audit --no-fund --loglevel=error)
fi
