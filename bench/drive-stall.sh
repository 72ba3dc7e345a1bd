#!/usr/bin/env bash
# Times what the drive answers while other reads hang: with HUNG `cat`s of files whose ReadFile2
# the server never answers, one round lists a folder the host has not listed yet and reads a
# small file in it (`ls` then `cat`, whole processes), beside curl fetching the same GetChildren4
# listing and the same file's ReadFile2 (the server's own time). Each round takes a folder of its
# own, so the host always asks the server. Goal: the drive within 1 s of curl.
# Usage: bench/drive-stall.sh [HUNG=10]
# Environment: BKH_BUILD_DIR (default build), ROUNDS (default 5).
# Rounds alternate which side goes first; the median round counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
hung=${1:-10}
rounds=${ROUNDS:-5}
# shellcheck source=bench/drive-common.sh
source "$here/bench/drive-common.sh"
mkdir -p "$work/root/Share/Hung"
hang_options=()
for i in $(seq "$hung"); do
  head -c 1048576 /dev/urandom > "$work/root/Share/Hung/$i.bin"
  hang_options+=(--hang "/api/v1/file/ReadFile2=\\Share\\Hung\\$i.bin")
done
for round in $(seq "$rounds"); do
  mkdir -p "$work/root/Share/Fresh$round"
  echo small > "$work/root/Share/Fresh$round/small.txt"
done

start_server "${hang_options[@]}"
start_host

readers=()
stop_readers() {
  for pid in "${readers[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap 'stop_readers; cleanup' EXIT
ls "$work/mnt/Share/Hung" > /dev/null
for i in $(seq "$hung"); do
  cat "$work/mnt/Share/Hung/$i.bin" > /dev/null 2>&1 &
  readers+=($!)
done
# Until every hung read has reached the server (the ranges are asked for after the look-ups).
sleep 3

# curl reads its address from standard input, so that the token stays out of the process list.
curl_get() { curl --silent --show-error --fail --config - "$@"; }
server_side() {
  curl_get -o /dev/null <<<"url = \"$url/api/v1/folder/GetChildren4?path=dav%5CShare%5CFresh$1&sessionId=$token\""
  curl_get -o /dev/null <<<"url = \"$url/api/v1/file/ReadFile2?count=6&lockFile=false&path=%5CShare%5CFresh$1%5Csmall.txt&sessionId=$token&startIndex=0\""
}
drive_side() {
  ls "$work/mnt/Share/Fresh$1" > /dev/null
  cat "$work/mnt/Share/Fresh$1/small.txt" > /dev/null
}

drive=()
curl=()
for round in $(seq "$rounds"); do
  if (( round % 2 )); then
    drive+=("$(timed drive_side "$round")")
    curl+=("$(timed server_side "$round")")
  else
    curl+=("$(timed server_side "$round")")
    drive+=("$(timed drive_side "$round")")
  fi
done

echo "load: $(uptime)"
echo "while $hung reads hang: ls and cat of a new folder's small file, median of $rounds rounds"
echo "  drive  $(median "${drive[@]}") s  (rounds: ${drive[*]})"
echo "  curl   $(median "${curl[@]}") s  (rounds: ${curl[*]})"
