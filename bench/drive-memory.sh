#!/usr/bin/env bash
# The drive host's memory once what it listed is no longer in use: a fresh host (BKHFileProvider's
# FUSE mount over bkh-testserver on 127.0.0.1) lists FOLDERS folders of ENTRIES files each with
# `ls -l`, then its clock is moved past the 5 minutes after which a folder nobody uses is let go
# (BKH_USAGE_CLOCK_FILE; nothing waits for real), and the script waits for the host's own sweep
# (once a minute). Figures per round, from /proc/PID/status (VmRSS): after mounting and listing
# the root (start), after the listings (listed), and after the sweep (released), with the seconds
# the sweep took to come. The goal: released below 2x start.
# Usage: bench/drive-memory.sh [FOLDERS=1000] [ENTRIES=100]
# Environment: BKH_BUILD_DIR (default build), ROUNDS (default 3). The median round counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
folders=${1:-1000}
entries=${2:-100}
rounds=${ROUNDS:-3}
# shellcheck source=bench/drive-common.sh
source "$here/bench/drive-common.sh"
python3 - "$work/root/Share" "$folders" "$entries" <<'PY'
import os, sys
root, folders, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for f in range(1, folders + 1):
    folder = os.path.join(root, "d%04d" % f)
    os.makedirs(folder)
    for e in range(1, entries + 1):
        open(os.path.join(folder, "entry-%03d-of-folder-%04d.txt" % (e, f)), "w").close()
PY
start_server
export BKH_USAGE_CLOCK_FILE=$work/clock

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

starts=() listeds=() releaseds=() waits=()
for round in $(seq "$rounds"); do
  echo 0 > "$work/clock"
  start_host
  pid=$(pgrep -P "$host_pid" -x BKHFileProvider)
  ls "$work/mnt/Share" > /dev/null
  start=$(rss_kib "$pid")
  for d in "$work"/mnt/Share/d*; do ls -l "$d" > /dev/null; done
  listed=$(rss_kib "$pid")
  echo 400 > "$work/clock"
  waited=0
  while (( waited < 150 )); do
    sleep 1
    waited=$((waited + 1))
    (( $(rss_kib "$pid") < 2 * start )) && break
  done
  released=$(rss_kib "$pid")
  stop_host
  echo "round $round: start $((start / 1024)) MiB, listed $((listed / 1024)) MiB, released $((released / 1024)) MiB after ${waited} s"
  starts+=("$start") listeds+=("$listed") releaseds+=("$released") waits+=("$waited")
done
echo "median of $rounds rounds, $folders folders x $entries entries: start $(( $(median "${starts[@]}") / 1024 )) MiB," \
  "listed $(( $(median "${listeds[@]}") / 1024 )) MiB, released $(( $(median "${releaseds[@]}") / 1024 )) MiB" \
  "after $(median "${waits[@]}") s; load: $(uptime | sed 's/.*load average: //')"
