#!/usr/bin/env bash
# Times writing through the drive (BKHFileProvider's FUSE mount) against curl, on bkh-testserver over
# 127.0.0.1. Wall times: `cp` of a local file into the mount until cp exits, and until the server has
# the whole file (the host writes saves back in the background after the close), beside curl sending
# the same file with one WriteFile3 POST. The server answers as 7.0.0.0, so the save goes up through
# WriteFile5, whose fixed 4-second pause before WriteFile5End is taken off the time until the server
# has it. The host runs with "uploadThreads"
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
# shellcheck source=bench/drive-common.sh
source "$here/bench/drive-common.sh"
head -c "$size" /dev/urandom > "$work/local/source.bin"

start_server

# curl reads its address from standard input, so that the token stays out of the process list.
send_curl() {
  curl --silent --show-error --fail --config - -X POST -H 'Content-Type: application/octet-stream' -H 'Expect:' \
    -T "$work/local/source.bin" -o /dev/null \
    <<<"url = \"$url/api/v1/file/WriteFile3?getFileInfo=true&path=%5CShare%5Ccurl-up.bin&sessionId=$token&startIndex=0&totalLength=$size&unlockFileAfterWrite=false\""
}
# The time cp takes, then the time until the server has the file (both from cp's start).
cp_mount() {
  local start cp_t server_t
  start=$(date +%s.%N)
  cp_t=$(timed cp "$work/local/source.bin" "$work/mnt/Share/drive-up.bin")
  server_t=$(until_on_server "$work/root/Share" 1 "$size" "$start" drive-up.bin)
  echo "$cp_t $server_t"
}


up_curl=(); up_mount=(); cp_mount_t=(); peak=0
for round in $(seq "$rounds"); do
  rm -f "$work/root/Share/curl-up.bin" "$work/root/Share/drive-up.bin"
  sync
  start_host --cache "$work/cache" --upload-threads "$threads" --upload-buffer "$buffer"
  if ((round % 2)); then
    up_curl+=("$(timed send_curl)"); sync; read -r cp_t server_t < <(cp_mount)
  else
    read -r cp_t server_t < <(cp_mount); sync; up_curl+=("$(timed send_curl)")
  fi
  [[ $server_t && $server_t != timeout ]] || { echo "the mount's upload never reached the server" >&2; exit 1; }
  cp_mount_t+=("$cp_t"); up_mount+=("$server_t")
  cmp -s "$work/root/Share/curl-up.bin" "$work/local/source.bin" || { echo "curl's upload differs" >&2; exit 1; }
  cmp -s "$work/root/Share/drive-up.bin" "$work/local/source.bin" || { echo "the mount's upload differs" >&2; exit 1; }
  stop_host
  kib=$(host_peak_kib); ((kib > peak)) && peak=$kib
  echo "round $round: cp ${cp_mount_t[-1]}s, on the server after ${up_mount[-1]}s (less ${pause}s: $(awk -v t="${up_mount[-1]}" -v p=$pause 'BEGIN { printf "%.3f", t - p }')s)" \
       "vs curl ${up_curl[-1]}s; host peak $((kib / 1024)) MiB"
done

uc=$(median "${up_curl[@]}"); um=$(median "${up_mount[@]}"); cm=$(median "${cp_mount_t[@]}")
awk -v s="$size" -v uc="$uc" -v um="$um" -v cm="$cm" -v p="$pause" -v peak="$peak" -v t="$threads" -v b="$buffer" -v r="$rounds" \
    -v cores="$(nproc)" 'BEGIN {
  printf "file %d MiB, %d threads x %d MiB, %d cores, median of %d rounds\n", s / 1048576, t, b, cores, r
  printf "cp into the mount: cp exits after %.2fs, the server has the file after %.2fs (%.2fs less the %ds pause), curl %.2fs, speed ratio mount/curl %.2f (goal >= 0.7)\n", cm, um, um - p, p, uc, uc / (um - p)
  printf "on the server after %.2fs against 2 x curl + %ds = %.2fs (goal: within it)\n", um, p, 2 * uc + p
  printf "host peak memory %.1f MiB (goal <= %d MiB)\n", peak / 1024, 64 + t * b
}'
