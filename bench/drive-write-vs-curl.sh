#!/usr/bin/env bash
# Times writing through the drive (BKHFileProvider's FUSE mount) against curl, on bkh-testserver over
# 127.0.0.1. Whole-process wall times: `cp` of a local file into the mount (the copy into the staged
# copy, then the upload at the close, which cp waits for) beside curl sending the same file with one
# WriteFile3 POST. The server answers as 7.0.0.0, so the close uploads through WriteFile5, whose fixed
# 4-second pause before WriteFile5End is taken off the mount's time. The host runs with "uploadThreads"
# THREADS and "uploadBuffer" BUFFER_MIB; its peak memory comes from /usr/bin/time -v over its whole run.
# Usage: bench/drive-write-vs-curl.sh [SIZE_MIB=1024] [THREADS=4] [BUFFER_MIB=8]
# Environment: BKH_BUILD_DIR (default build), ROUNDS (default 5).
# Rounds alternate which side goes first; the median round counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
size_mib=${1:-1024}
threads=${2:-4}
buffer=${3:-8}
rounds=${ROUNDS:-5}
size=$((size_mib * 1048576))
pause=4
host=$build/fileprovider/BKHFileProvider
testserver=$build/testserver/bkh-testserver
for program in "$host" "$testserver"; do
  [[ -x $program ]] || { echo "missing $program: build the targets BKHFileProvider and bkh-testserver" >&2; exit 2; }
done

work=$(mktemp -d)
server_pid=
host_pid=
stop_host() {
  if [[ -n $host_pid ]]; then
    # host_pid is /usr/bin/time; the host is its child, and time writes its figures when the host ends.
    pkill -TERM -P "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=
  fi
  mountpoint -q "$work/mnt" && fusermount3 -u -z "$work/mnt" || true
}
cleanup() {
  stop_host
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/Share" "$work/local" "$work/mnt"
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
head -c "$size" /dev/urandom > "$work/local/source.bin"

"$testserver" --root "$work/root" --port 0 --token "$token" --version 7.0.0.0 > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
url=$(head -n1 "$work/server.out")
[[ $url == http://127.0.0.1:* ]] || { echo "bkh-testserver did not start" >&2; exit 1; }
export BKH_TOKEN=$token

# Wall time of one whole process, in seconds.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
# curl reads its address from standard input, so that the token stays out of the process list.
send_curl() {
  curl --silent --show-error --fail --config - -X POST -H 'Content-Type: application/octet-stream' -H 'Expect:' \
    -T "$work/local/source.bin" -o /dev/null \
    <<<"url = \"$url/api/v1/file/WriteFile3?getFileInfo=true&path=%5CShare%5Ccurl-up.bin&sessionId=$token&startIndex=0&totalLength=$size&unlockFileAfterWrite=false\""
}
cp_mount() { cp "$work/local/source.bin" "$work/mnt/Share/drive-up.bin"; }

start_host() {
  rm -f "$work/host.time"
  /usr/bin/time -v -o "$work/host.time" "$host" --mount "$work/mnt" --server "$url" --share Share \
    --upload-threads "$threads" --upload-buffer "$buffer" > /dev/null 2> "$work/host.err" &
  host_pid=$!
  for _ in $(seq 200); do mountpoint -q "$work/mnt" && return; sleep 0.05; done
  cat "$work/host.err" >&2
  echo "the host did not mount" >&2
  exit 1
}
host_peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/host.time"; }

up_curl=(); up_mount=(); peak=0
for round in $(seq "$rounds"); do
  rm -f "$work/root/Share/curl-up.bin" "$work/root/Share/drive-up.bin"
  sync
  start_host
  if ((round % 2)); then
    up_curl+=("$(timed send_curl)"); sync; up_mount+=("$(timed cp_mount)")
  else
    up_mount+=("$(timed cp_mount)"); sync; up_curl+=("$(timed send_curl)")
  fi
  cmp -s "$work/root/Share/curl-up.bin" "$work/local/source.bin" || { echo "curl's upload differs" >&2; exit 1; }
  cmp -s "$work/root/Share/drive-up.bin" "$work/local/source.bin" || { echo "the mount's upload differs" >&2; exit 1; }
  stop_host
  kib=$(host_peak_kib); ((kib > peak)) && peak=$kib
  echo "round $round: cp ${up_mount[-1]}s (less ${pause}s: $(awk -v t="${up_mount[-1]}" -v p=$pause 'BEGIN { printf "%.3f", t - p }')s)" \
       "vs curl ${up_curl[-1]}s; host peak $((kib / 1024)) MiB"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
uc=$(median "${up_curl[@]}"); um=$(median "${up_mount[@]}")
awk -v s="$size" -v uc="$uc" -v um="$um" -v p="$pause" -v peak="$peak" -v t="$threads" -v b="$buffer" -v r="$rounds" \
    -v cores="$(nproc)" 'BEGIN {
  printf "file %d MiB, %d threads x %d MiB, %d cores, median of %d rounds\n", s / 1048576, t, b, cores, r
  printf "cp into the mount: %.2fs (%.2fs less the %ds pause), curl %.2fs, speed ratio mount/curl %.2f (goal >= 0.8)\n", um, um - p, p, uc, uc / (um - p)
  printf "host peak memory %.1f MiB (goal <= %d MiB)\n", peak / 1024, 64 + t * b
}'
