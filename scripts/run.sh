#!/usr/bin/env bash
# Installs what is missing, builds, and runs Brackenhold against the bundled test server over a
# sample folder tree: the login window, the tray icon and, once signed in, the drive at
# ~/CloudStorage/Brackenhold-BrackenholdFileProvider. Quitting Brackenhold stops the server.
# Without a display it runs under Xvfb with a tray host; without a session bus, inside one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BKH_BUILD_DIR:-$here/build}
root=${BKH_SERVER_ROOT:-$HOME/.local/share/brackenhold-testserver}
port=${BKH_SERVER_PORT:-8080}
mkdir -p "$root/Shared" "$root/Projects"
[ -f "$root/Shared/Welcome.txt" ] || echo "Welcome to Brackenhold." > "$root/Shared/Welcome.txt"

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash -c 'trayer --edge top --align right --widthtype request --height 28 & exec "$0" "$@"' "$0" "$@"
fi

"$build/testserver/bkh-testserver" --root "$root" --port "$port" \
  --token "${BKH_SERVER_TOKEN:-local-session}" --version "${BKH_SERVER_VERSION:-7.0.0.0}" \
  --user "${BKH_SAMPLE_USER:-demo}:${BKH_SAMPLE_PASSWORD:-demo}" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
echo "Test server on http://127.0.0.1:$port (user ${BKH_SAMPLE_USER:-demo}, password ${BKH_SAMPLE_PASSWORD:-demo})"
"$build/shell/Brackenhold" "$@"
