#!/usr/bin/env bash
# Times saves into the drive (BKHFileProvider's FUSE mount) on bkh-testserver over 127.0.0.1, whole
# processes beside a peer in the same run:
#   many: `cp -r` of FILES files of 4 KiB into the mount beside `cp -r` into a local folder, at the
#         server versions 6.0.0.0 and 7.0.0.0 (whose uploads each pause 4 s before their end), and
#         the time until the server has them all (FILES at 6.0.0.0, FILES7 at 7.0.0.0), and the
#         uploads per saved file (from the host's log: every upload that ended; the goal is exactly 1);
#   scale: `cp -r` of 4 KiB files into a fresh folder of the mount at each count of SCALE, beside
#         `cp -r` into a local folder, as time per file (at 6.0.0.0; the uploads are not waited for);
#   big:  `cp` of a BIG_MIB file until cp exits beside a local `cp`, and until the server has it
#         whole beside curl sending it with one WriteFile3 POST (at 6.0.0.0).
# The host's peak memory comes from /usr/bin/time -v over each of its runs. Its threads and wake-ups (the
# voluntary context switches of all its threads, from /proc/PID/task/*/status): the most threads and the
# wake-ups during each 1,000-file row (from the copy's start until the server has them all), and over 10 s
# idle once the uploads of the row at 6.0.0.0 are done (threads at its end; goal: no wake-ups).
# Usage: bench/drive-saves.sh   Environment: BKH_BUILD_DIR (default build), ROUNDS (default 3),
# FILES (1000; 0 leaves the many-file rounds at 6.0.0.0 out), FILES7 (1000; 0 leaves it out), SCALE ("250 1000 4000";
# empty leaves it out), BIG_MIB (1024; 0 leaves it out), BIG_VERSION (6.0.0.0). Rounds alternate which side goes
# first; medians count.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
rounds=${ROUNDS:-3}
files=${FILES:-1000}
files7=${FILES7:-1000}
scale=${SCALE-250 1000 4000}
big_mib=${BIG_MIB:-1024}
big_version=${BIG_VERSION:-6.0.0.0}
# shellcheck source=bench/drive-common.sh
source "$here/bench/drive-common.sh"

# Rounds run in subshells: the peaks go through a file.
note_peak() { host_peak_kib >> "$work/peaks"; }

# The host's own process (host_pid is /usr/bin/time), its threads, and its threads' wake-ups so far.
host_process() { pgrep -P "$host_pid" | head -n1; }
host_threads() { ls "/proc/$1/task" | wc -l; }
host_wakeups() { cat "/proc/$1/task/"*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }'; }
# Samples the host's thread count into $work/threads.max until killed or the host ends.
sample_threads() {
  local most=0 n
  while [[ -d /proc/$1 ]]; do
    n=$(host_threads "$1" 2>/dev/null || echo 0)
    ((n > most)) && most=$n && echo "$most" > "$work/threads.max"
    sleep 0.1
  done
}

# $count files of 4 KiB in $work/local/many (kept while the count stays).
make_many() {
  [[ -f $work/local/many.count && $(cat "$work/local/many.count") == "$1" ]] && return
  rm -rf "$work/local/many"
  mkdir -p "$work/local/many"
  head -c $(($1 * 4096)) /dev/urandom | split -b 4096 -a 5 - "$work/local/many/f"
  echo "$1" > "$work/local/many.count"
}

many_round() { # version count [wait: 0 times the copies only]
  local version=$1 count=$2 wait=${3:-1} mount_t local_t start server_t=- uploads=- pid sampler woke
  local threads=- wakeups=- idle_threads=- idle_wakeups=-
  rm -rf "$work/local/copy" "$work/root/Share/many"
  make_many "$count"
  sync
  start_server_at "$version"
  start_host --cache "$work/cache" --server-version "$1"
  pid=$(host_process)
  echo 0 > "$work/threads.max"
  sample_threads "$pid" & sampler=$!
  woke=$(host_wakeups "$pid")
  if ((round % 2)); then
    local_t=$(timed cp -r "$work/local/many" "$work/local/copy")
    start=$(date +%s.%N); mount_t=$(timed cp -r "$work/local/many" "$work/mnt/Share/")
  else
    start=$(date +%s.%N); mount_t=$(timed cp -r "$work/local/many" "$work/mnt/Share/")
    local_t=$(timed cp -r "$work/local/many" "$work/local/copy")
  fi
  if ((wait)); then
    server_t=$(until_on_server "$work/root/Share/many" "$count" 4096 "$start")
    wakeups=$(( $(host_wakeups "$pid") - woke ))
    { kill "$sampler" && wait "$sampler"; } 2>/dev/null || true
    threads=$(cat "$work/threads.max")
    sleep 2 # a second upload of a file would come after another quiet moment
    if [[ $version == 6.0.0.0 ]]; then
      sleep 3 # workers of the uploads end after their own idle time
      woke=$(host_wakeups "$pid"); sleep 10
      idle_wakeups=$(( $(host_wakeups "$pid") - woke )); idle_threads=$(host_threads "$pid")
    fi
    uploads=$(awk -v n="$count" '/written back |went up as a second copy|write-back of .* (failed|stopped)/ { u++ }
                                 END { printf "%.3f\n", u / n }' "$work/host.err")
  fi
  { kill "$sampler" && wait "$sampler"; } 2>/dev/null || true
  stop_host; note_peak; stop_server
  echo "$mount_t $local_t $server_t $uploads $threads $wakeups $idle_threads $idle_wakeups"
}

m6=(); l6=(); s6=(); u6=(); c7=(); cl7=(); m7=(); l7=(); s7=(); u7=()
t6=(); w6=(); it6=(); iw6=(); t7=(); w7=()
declare -A scale_m scale_l
for round in $(seq "$rounds"); do
  if ((files > 0)); then
    read -r a b c d e f g h < <(many_round 6.0.0.0 "$files"); m6+=("$a"); l6+=("$b"); s6+=("$c"); u6+=("$d")
    t6+=("$e"); w6+=("$f"); it6+=("$g"); iw6+=("$h")
    echo "round $round, $files files at 6.0.0.0: cp into the drive ${a}s vs local ${b}s; all on the server after ${c}s; $d uploads per file; host threads at most $e, $f wake-ups; then idle 10 s: $g threads, $h wake-ups"
    read -r a b _ < <(many_round 7.0.0.0 "$files" 0); c7+=("$a"); cl7+=("$b")
    echo "round $round, $files files at 7.0.0.0: cp into the drive ${a}s vs local ${b}s"
  fi
  if ((files7 > 0)); then
    read -r a b c d e f _ < <(many_round 7.0.0.0 "$files7"); m7+=("$a"); l7+=("$b"); s7+=("$c"); u7+=("$d")
    t7+=("$e"); w7+=("$f")
    echo "round $round, $files7 files at 7.0.0.0: cp into the drive ${a}s vs local ${b}s; all on the server after ${c}s; $d uploads per file; host threads at most $e, $f wake-ups"
  fi
  for count in $scale; do
    read -r a b _ < <(many_round 6.0.0.0 "$count" 0)
    scale_m[$count]+="$a "; scale_l[$count]+="$b "
    echo "round $round, $count files into a fresh folder: cp into the drive ${a}s vs local ${b}s"
  done
done

size=$((big_mib * 1048576))
((big_mib > 0)) && head -c "$size" /dev/urandom > "$work/local/big.bin"
send_curl() {
  curl --silent --show-error --fail --config - -X POST -H 'Content-Type: application/octet-stream' -H 'Expect:' \
    -T "$work/local/big.bin" -o /dev/null \
    <<<"url = \"$url/api/v1/file/WriteFile3?getFileInfo=true&path=%5CShare%5Ccurl-up.bin&sessionId=$token&startIndex=0&totalLength=$size&unlockFileAfterWrite=false\""
}
bm=(); bl=(); bs=(); bc=()
for round in $(seq "$((big_mib > 0 ? rounds : 0))"); do
  rm -f "$work/root/Share/big.bin" "$work/root/Share/curl-up.bin" "$work/local/big-copy.bin"
  sync
  start_server_at "$big_version"
  start_host --cache "$work/cache" --server-version "$big_version"
  if ((round % 2)); then
    bl+=("$(timed cp "$work/local/big.bin" "$work/local/big-copy.bin")"); sync
    start=$(date +%s.%N); bm+=("$(timed cp "$work/local/big.bin" "$work/mnt/Share/big.bin")")
    bs+=("$(until_on_server "$work/root/Share" 1 "$size" "$start")")
    bc+=("$(timed send_curl)")
  else
    bc+=("$(timed send_curl)"); rm -f "$work/root/Share/curl-up.bin"; sync
    start=$(date +%s.%N); bm+=("$(timed cp "$work/local/big.bin" "$work/mnt/Share/big.bin")")
    bs+=("$(until_on_server "$work/root/Share" 1 "$size" "$start")")
    bl+=("$(timed cp "$work/local/big.bin" "$work/local/big-copy.bin")")
  fi
  cmp -s "$work/root/Share/big.bin" "$work/local/big.bin" || { echo "the drive's upload differs" >&2; exit 1; }
  stop_host; note_peak; stop_server
  echo "round $round, ${big_mib} MiB: cp into the drive ${bm[-1]}s vs local ${bl[-1]}s; on the server after ${bs[-1]}s vs curl ${bc[-1]}s"
done

echo "medians over $rounds rounds (load: $(cut -d' ' -f1-3 /proc/loadavg)):"
if ((files > 0)); then
  echo "  $files x 4 KiB at 6.0.0.0: cp into the drive $(median "${m6[@]}")s, local cp $(median "${l6[@]}")s, all on the server $(median "${s6[@]}")s, $(median "${u6[@]}") uploads per file"
  echo "    host threads at most $(median "${t6[@]}"), $(median "${w6[@]}") wake-ups; then 10 s idle: $(median "${it6[@]}") threads, $(median "${iw6[@]}") wake-ups"
  echo "  $files x 4 KiB at 7.0.0.0: cp into the drive $(median "${c7[@]}")s, local cp $(median "${cl7[@]}")s"
fi
if ((files7 > 0)); then
  echo "  $files7 x 4 KiB at 7.0.0.0: cp into the drive $(median "${m7[@]}")s, local cp $(median "${l7[@]}")s, all on the server $(median "${s7[@]}")s, $(median "${u7[@]}") uploads per file"
  echo "    host threads at most $(median "${t7[@]}"), $(median "${w7[@]}") wake-ups"
fi
for count in $scale; do
  # shellcheck disable=SC2086
  read -r a b < <(echo "$(median ${scale_m[$count]}) $(median ${scale_l[$count]})")
  awk -v n="$count" -v a="$a" -v b="$b" 'BEGIN { printf "  cp -r of %d x 4 KiB into a fresh folder: drive %.2fs (%.3f ms a file), local %.3fs (%.3f ms a file)\n", n, a, 1000 * a / n, b, 1000 * b / n }'
done
if ((big_mib > 0)); then
  echo "  $big_mib MiB at $big_version: cp into the drive $(median "${bm[@]}")s, local cp $(median "${bl[@]}")s; on the server $(median "${bs[@]}")s, curl $(median "${bc[@]}")s"
fi
echo "  host peak memory $(( $(sort -n "$work/peaks" | tail -n1) / 1024 )) MiB"
