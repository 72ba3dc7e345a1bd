#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled test server over a sample folder tree
# with a sample user, and runs Brackenhold against it: the login window, the tray icon and, once
# signed in, the drive at ~/CloudStorage/Brackenhold-BrackenholdFileProvider. Sign in with the
# address the script prints, user "demo" and password "demo-pass". Without a display it runs
# under Xvfb with the tray host trayer; without a session bus, inside one. Quitting Brackenhold
# (tray menu, Quit) stops the server too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${BKH_RUN_READY:-}" ]; then
  bash "$here/scripts/install-deps.sh"
  bash "$here/scripts/build.sh"
  export BKH_RUN_READY=1
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash -c \
    'trayer --edge top --align right --widthtype request --height 28 & exec bash "$0" "$@"' "$0" "$@"
fi

build=${BKH_BUILD_DIR:-$here/build}
# The web sign-in's browser engine refuses its sandbox to root; a normal user keeps it.
if [ "$(id -u)" = 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
root=${BKH_SERVER_ROOT:-$HOME/.local/share/brackenhold-testserver}
port=${BKH_SERVER_PORT:-8080}
user=${BKH_SERVER_USER:-demo}
password=${BKH_SERVER_PASSWORD:-demo-pass}
mkdir -p "$root/Shared" "$root/Projects"
[ -f "$root/Shared/Welcome.txt" ] || echo "Welcome to Brackenhold." > "$root/Shared/Welcome.txt"

"$build/testserver/bkh-testserver" --root "$root" --port "$port" \
  --token "${BKH_SERVER_TOKEN:-local-session}" --version "${BKH_SERVER_VERSION:-7.0.0.0}" \
  --user "$user:$password" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$port/api/v1/server/IsServerValid" >/dev/null && break
  sleep 0.1
done
echo "Test server: http://127.0.0.1:$port  user: $user  password: $password"
"$build/shell/Brackenhold" "$@"
