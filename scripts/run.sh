#!/usr/bin/env bash
# Installs what is missing, builds what runs (the application, the drive host, the launcher and
# the test server), starts the bundled test server over a sample folder tree with a sample user,
# and runs Brackenhold against it: the login window, the tray icon (or, without a tray host, a
# window with the tray menu's entries) and, once signed in, the drive at
# ~/CloudStorage/Brackenhold-BrackenholdFileProvider. Sign in with the address the script prints,
# user "demo" and password "demo-pass". Without a display it runs under Xvfb with the tray host
# trayer; without a session bus, inside one of its own with a keyring of its own. What the
# programs print goes to a log file the script names; the terminal shows the warnings and errors.
# Quitting Brackenhold (tray menu, Quit) stops the server too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${BKH_RUN_READY:-}" ]; then
  bash "$here/scripts/install-deps.sh" --no-test-packages
  bash "$here/scripts/build.sh" Brackenhold BKHFileProvider BKHLauncher bkh-testserver
  export BKH_RUN_READY=1
fi
demo=${BKH_DEMO_DIR:-$HOME/.local/share/brackenhold-demo}
mkdir -p -m 0700 "$demo"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export BKH_RUN_OWN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
if [ -n "${BKH_RUN_OWN_BUS:-}" ] && [ -z "${BKH_RUN_KEYRING:-}" ]; then
  # A bus of our own has no keyring for "Remember me": one of our own, in a private folder and
  # unlocked, which ends with the bus. The user's own keyring is never created or unlocked.
  export BKH_RUN_KEYRING=$demo/keyring
  mkdir -p -m 0700 "$BKH_RUN_KEYRING/data" "$BKH_RUN_KEYRING/runtime"
  echo -n brackenhold-demo | XDG_DATA_HOME=$BKH_RUN_KEYRING/data XDG_RUNTIME_DIR=$BKH_RUN_KEYRING/runtime \
    gnome-keyring-daemon --unlock --components=secrets > /dev/null
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export BKH_RUN_OWN_DISPLAY=1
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
log=${BKH_RUN_LOG:-$demo/run.log}
mkdir -p "$root/Shared" "$root/Projects"
[ -f "$root/Shared/Welcome.txt" ] || echo "Welcome to Brackenhold." > "$root/Shared/Welcome.txt"
: > "$log"

"$build/testserver/bkh-testserver" --root "$root" --port "$port" \
  --token "${BKH_SERVER_TOKEN:-local-session}" --version "${BKH_SERVER_VERSION:-7.0.0.0}" \
  --user "$user:$password" >> "$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$port/api/v1/server/IsServerValid" >/dev/null && break
  sleep 0.1
done
echo "Test server: http://127.0.0.1:$port  user: $user  password: $password"
echo "Log of Brackenhold, its drive host and its browser engine: $log (warnings and errors show here too)"
if [ -n "${BKH_RUN_OWN_DISPLAY:-}" ]; then
  # xvfb-run's display and its key file end with this script.
  echo "No display here: Brackenhold runs on the virtual display $DISPLAY (Xvfb, 1280x800, no window manager:"
  echo "windows close with their buttons or Escape). To look at it:"
  echo "  screenshot:  DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root shot.png"
  echo "  live:        x11vnc -display $DISPLAY -auth $XAUTHORITY -localhost, then a VNC viewer on localhost:5900"
fi
# The drive host and the browser engine's helpers inherit the application's output.
set +e
# Our own log lines count by their level alone ("error:false" in an INFO line is no error); the
# other programs' lines by their words.
"$build/shell/Brackenhold" "$@" 2>&1 | tee -a "$log" \
  | grep --line-buffered -v -E '^[0-9-]+ [0-9:.]+ \[(VERBOSE|DEBUG|INFO|Verbose|Debug|Info)\] ' \
  | grep --line-buffered -E '\[(WARNING|ERROR|Warning|Error)\]|(^|[^A-Za-z])([Ww]arning|WARNING|[Ee]rror|ERROR|[Cc]ritical|[Ff]atal)[: ]'
exit "${PIPESTATUS[0]}"
