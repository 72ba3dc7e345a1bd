#!/usr/bin/env bash
# Runs the shell's screenshot program under Xvfb with the tray host trayer; the pictures land in
# the build folder for a person to open. Skips (77) where Xvfb or trayer is missing.
set -euo pipefail
program=$1
out=$2
command -v xvfb-run >/dev/null && command -v trayer >/dev/null || { echo "no xvfb-run or trayer"; exit 77; }
mkdir -p "$out"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0xdddddd &
  tray=$!
  sleep 1
  QT_QPA_PLATFORM=xcb "$0" "$1"; status=$?
  kill $tray 2>/dev/null || true
  exit $status
' "$program" "$out"
