#!/usr/bin/env bash
# Times bkh-transfer against curl on the same file served by bkh-testserver over 127.0.0.1.
#   curl: one ReadFile2 GET of the whole file; one WriteFile3 POST of the whole file.
#   bkh-transfer: the downloader, and the uploader the server version picks (WriteFile5 at 7.0.0.0),
#   each with THREADS x BUFFER MiB; its upload time leaves out the fixed pause before WriteFile5End.
# Usage: bench/transfer-vs-curl.sh [SIZE_MIB=1024] [THREADS=4] [BUFFER_MIB=8]
# Environment: BKH_BUILD_DIR (default build), ROUNDS (default 3; the best round of each counts).
# Every timed run starts after a sync, so that none pays for the write-back of the one before.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
size_mib=${1:-1024}
threads=${2:-4}
buffer=${3:-8}
rounds=${ROUNDS:-3}
size=$((size_mib * 1048576))
transfer=$build/bench/bkh-transfer
testserver=$build/testserver/bkh-testserver
for program in "$transfer" "$testserver"; do
  [[ -x $program ]] || { echo "missing $program: build the targets bkh-transfer and bkh-testserver" >&2; exit 2; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/Share" "$work/local"
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
head -c "$size" /dev/urandom > "$work/local/source.bin"
cp "$work/local/source.bin" "$work/root/Share/big.bin"

"$testserver" --root "$work/root" --port 0 --token "$token" --version 7.0.0.0 > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
url=$(head -n1 "$work/server.out")
[[ $url == http://127.0.0.1:* ]] || { echo "bkh-testserver did not start" >&2; exit 1; }
export BKH_TOKEN=$token

# curl reads its address from standard input, so that the token stays out of the process list.
curl_time() { curl --silent --show-error --fail --config - -w '%{time_total}\n' "$@"; }

best() { sort -g | head -n1; }
# The middle round (the lower middle of an even count): one lucky round on a busy machine does not make it.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The figure of one bkh-transfer run: seconds, and the peak resident set in KiB.
run_transfer() {
  local out
  out=$(/usr/bin/time -v "$transfer" --server "$url" --threads "$threads" --buffer "$buffer" "$@" 2>"$work/time.err")
  local seconds rss
  seconds=$(tail -n1 <<<"$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.err")
  [[ -n $seconds ]] || { cat "$work/time.err" >&2; echo "$out" >&2; exit 1; }
  echo "$seconds $rss"
}

down_curl=(); down_bkh=(); up_curl=(); up_bkh=(); rss_down=0; rss_up=0
for round in $(seq "$rounds"); do
  rm -f "$work/local/curl.bin" "$work/local/bkh.bin"
  sync
  down_curl+=("$(curl_time -o "$work/local/curl.bin" <<<"url = \"$url/api/v1/file/ReadFile2?count=$size&lockFile=false&path=%5CShare%5Cbig.bin&sessionId=$token&startIndex=0\"")")
  sync
  read -r seconds rss < <(run_transfer download 'Share\big.bin' "$work/local/bkh.bin")
  down_bkh+=("$seconds"); ((rss > rss_down)) && rss_down=$rss
  cmp -s "$work/local/bkh.bin" "$work/local/source.bin" || { echo "download differs from the source" >&2; exit 1; }

  rm -f "$work/root/Share/curl-up.bin" "$work/root/Share/bkh-up.bin"
  sync
  up_curl+=("$(curl_time -X POST -H 'Content-Type: application/octet-stream' -H 'Expect:' -T "$work/local/source.bin" -o /dev/null <<<"url = \"$url/api/v1/file/WriteFile3?getFileInfo=true&path=%5CShare%5Ccurl-up.bin&sessionId=$token&startIndex=0&totalLength=$size&unlockFileAfterWrite=false\"")")
  sync
  read -r seconds rss < <(run_transfer upload "$work/local/source.bin" 'Share\bkh-up.bin')
  up_bkh+=("$seconds"); ((rss > rss_up)) && rss_up=$rss
  cmp -s "$work/root/Share/bkh-up.bin" "$work/local/source.bin" || { echo "upload differs from the source" >&2; exit 1; }
  echo "round $round: download curl ${down_curl[-1]}s bkh ${down_bkh[-1]}s; upload curl ${up_curl[-1]}s bkh ${up_bkh[-1]}s"
done

dc=$(printf '%s\n' "${down_curl[@]}" | best); db=$(printf '%s\n' "${down_bkh[@]}" | best)
uc=$(printf '%s\n' "${up_curl[@]}" | best); ub=$(printf '%s\n' "${up_bkh[@]}" | best)
mdc=$(printf '%s\n' "${down_curl[@]}" | median); mdb=$(printf '%s\n' "${down_bkh[@]}" | median)
muc=$(printf '%s\n' "${up_curl[@]}" | median); mub=$(printf '%s\n' "${up_bkh[@]}" | median)
limit_kib=$(((64 + threads * buffer) * 1024))
awk -v s="$size" -v dc="$dc" -v db="$db" -v uc="$uc" -v ub="$ub" -v rd="$rss_down" -v ru="$rss_up" \
    -v mdc="$mdc" -v mdb="$mdb" -v muc="$muc" -v mub="$mub" \
    -v lim="$limit_kib" -v t="$threads" -v b="$buffer" -v cores="$(nproc)" 'BEGIN {
  printf "file %d MiB, %d threads x %d MiB, %d cores, best of the rounds\n", s / 1048576, t, b, cores
  printf "download: curl %.2fs (%.0f MB/s), bkh-transfer %.2fs (%.0f MB/s), speed ratio bkh/curl %.2f (goal >= 1.0)\n", dc, s / dc / 1e6, db, s / db / 1e6, dc / db
  printf "upload:   curl %.2fs (%.0f MB/s), bkh-transfer %.2fs (%.0f MB/s, pause left out), speed ratio bkh/curl %.2f (goal >= 0.8)\n", uc, s / uc / 1e6, ub, s / ub / 1e6, uc / ub
  printf "median round: download curl %.2fs, bkh-transfer %.2fs, ratio %.2f; upload curl %.2fs, bkh-transfer %.2fs, ratio %.2f\n", mdc, mdb, mdc / mdb, muc, mub, muc / mub
  printf "peak memory: download %.1f MiB, upload %.1f MiB (goal < %.0f MiB)\n", rd / 1024, ru / 1024, lim / 1024
}'
