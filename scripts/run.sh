#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bundled test server over a sample folder
# tree (the application itself is not built yet).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BKH_BUILD_DIR:-$here/build}
root=${BKH_SERVER_ROOT:-$HOME/.local/share/brackenhold-testserver}
mkdir -p "$root/Shared" "$root/Projects"
[ -f "$root/Shared/Welcome.txt" ] || echo "Welcome to Brackenhold." > "$root/Shared/Welcome.txt"
exec "$build/testserver/bkh-testserver" --root "$root" --port "${BKH_SERVER_PORT:-8080}" \
  --token "${BKH_SERVER_TOKEN:-local-session}" --version "${BKH_SERVER_VERSION:-7.0.0.0}"
