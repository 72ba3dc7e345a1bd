#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled test server over a sample folder tree
# with a sample user, and opens the application against it (under xvfb-run when there is no
# display). Sign in with the address the script prints, user "demo" and password "demo-pass".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BKH_BUILD_DIR:-$here/build}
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

app=("$build/shell/Brackenhold")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  app=(xvfb-run -a -s "-screen 0 1280x800x24" "${app[@]}")
fi
"${app[@]}"
