#!/usr/bin/env bash
# Runs a test in a session of its own: a D-Bus session bus with an unlocked keyring of its own
# (the bus's notices and the keyring's items meet no other test), and with --own-network a network
# namespace holding only a loopback, so that the test may listen on a well-known port such as 443.
# Where the system allows no namespace, the test runs on the machine's network and says so itself.
set -euo pipefail
if [ "${1:-}" = --own-network ]; then
  shift
  if [ "${BKH_OWN_NETWORK:-}" != 1 ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    BKH_OWN_NETWORK=1 exec unshare --net -- "$0" --loopback "$@"
  fi
fi
if [ "${1:-}" = --loopback ]; then
  shift
  ip link set lo up
fi
keyring=$(mktemp -d)
trap 'rm -rf "$keyring"' EXIT
mkdir -m 0700 "$keyring/data" "$keyring/run"
status=0
dbus-run-session -- bash -c '
  echo -n bkh-test | XDG_DATA_HOME="$0/data" XDG_RUNTIME_DIR="$0/run" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$@"
' "$keyring" "$@" || status=$?
exit $status
