#!/usr/bin/env bash
# Times bkh-transfer against curl on the same file served by bkh-testserver over 127.0.0.1, as a
# user sees it: the wall time of the whole process, start to exit, and its peak memory.
#   curl: one ReadFile2 GET of the whole file; one WriteFile3 POST of the whole file.
#   bkh-transfer: the downloader, and the uploader the server version picks (WriteFile5 at 7.0.0.0,
#   with its fixed pause before WriteFile5End; WriteFile3 at 6.0.0.0), THREADS x BUFFER MiB.
# Usage: bench/transfer-vs-curl.sh [SIZE_MIB=1024] [THREADS=4] [BUFFER_MIB=8]
# Environment: BKH_BUILD_DIR (default build), ROUNDS (default 5), UPLOAD_VERSION (default 7.0.0.0).
# Rounds alternate curl and bkh-transfer; the median round counts. Every timed run starts after a
# sync, so that none pays for the write-back of the one before.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
size_mib=${1:-1024}
threads=${2:-4}
buffer=${3:-8}
rounds=${ROUNDS:-5}
upload_version=${UPLOAD_VERSION:-7.0.0.0}
size=$((size_mib * 1048576))
transfer=$build/bench/bkh-transfer
[[ -x $transfer ]] || { echo "missing $transfer: build the target bkh-transfer" >&2; exit 2; }
# shellcheck source=bench/bench-common.sh
source "$here/bench/bench-common.sh"
trap 'stop_server; rm -rf "$work"' EXIT
head -c "$size" /dev/urandom > "$work/local/source.bin"
cp "$work/local/source.bin" "$work/root/Share/big.bin"

start_server

# Wall seconds and peak resident KiB of one whole process (GNU time), its output to $work/out.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" > "$work/out" 2> "$work/err" \
    || { cat "$work/err" >&2; exit 1; }
  cat "$work/time.out"
}
# curl reads its address from standard input, so that the token stays out of the process list.
curl_run() { timed curl --silent --show-error --fail --config - "$@"; }
bkh_run() { timed "$transfer" --server "$url" --threads "$threads" --buffer "$buffer" "$@"; }

largest() { sort -g | tail -n1; }

# One side of a round each; every timed run starts after a sync.
curl_down() {
  sync
  read -r seconds rss < <(curl_run -o "$work/local/curl.bin" <<<"url = \"$url/api/v1/file/ReadFile2?count=$size&lockFile=false&path=%5CShare%5Cbig.bin&sessionId=$token&startIndex=0\"")
  down_curl+=("$seconds"); rss_curl_down+=("$rss")
  # bkh-transfer flushes the file to disk before it renames it into place; curl does not.
  read -r seconds rss < <(timed sync "$work/local/curl.bin")
  down_curl_fsync+=("$(awk -v a="${down_curl[-1]}" -v b="$seconds" 'BEGIN { print a + b }')")
}
bkh_down() {
  sync
  read -r seconds rss < <(bkh_run download 'Share\big.bin' "$work/local/bkh.bin")
  down_bkh+=("$seconds"); rss_down+=("$rss")
  cmp -s "$work/local/bkh.bin" "$work/local/source.bin" || { echo "download differs from the source" >&2; exit 1; }
}
curl_up() {
  sync
  read -r seconds rss < <(curl_run -X POST -H 'Content-Type: application/octet-stream' -H 'Expect:' -T "$work/local/source.bin" -o /dev/null <<<"url = \"$url/api/v1/file/WriteFile3?getFileInfo=true&path=%5CShare%5Ccurl-up.bin&sessionId=$token&startIndex=0&totalLength=$size&unlockFileAfterWrite=false\"")
  up_curl+=("$seconds"); rss_curl_up+=("$rss")
}
bkh_up() {
  sync
  read -r seconds rss < <(bkh_run --server-version "$upload_version" upload "$work/local/source.bin" 'Share\bkh-up.bin')
  up_bkh+=("$seconds"); rss_up+=("$rss")
  cmp -s "$work/root/Share/bkh-up.bin" "$work/local/source.bin" || { echo "upload differs from the source" >&2; exit 1; }
}

down_curl=(); down_curl_fsync=(); down_bkh=(); up_curl=(); up_bkh=(); rss_down=(); rss_up=(); rss_curl_down=(); rss_curl_up=()
for round in $(seq "$rounds"); do
  rm -f "$work/local/curl.bin" "$work/local/bkh.bin" "$work/root/Share/curl-up.bin" "$work/root/Share/bkh-up.bin"
  # Each side goes first in every other round, so that neither always meets a warmer cache.
  if ((round % 2)); then
    curl_down; bkh_down; curl_up; bkh_up
  else
    bkh_down; curl_down; bkh_up; curl_up
  fi
  echo "round $round: download curl ${down_curl[-1]}s bkh ${down_bkh[-1]}s; upload curl ${up_curl[-1]}s bkh ${up_bkh[-1]}s"
done

mdc=$(median "${down_curl[@]}"); mdf=$(median "${down_curl_fsync[@]}"); mdb=$(median "${down_bkh[@]}")
muc=$(median "${up_curl[@]}"); mub=$(median "${up_bkh[@]}")
rd=$(printf '%s\n' "${rss_down[@]}" | largest); ru=$(printf '%s\n' "${rss_up[@]}" | largest)
rcd=$(printf '%s\n' "${rss_curl_down[@]}" | largest); rcu=$(printf '%s\n' "${rss_curl_up[@]}" | largest)
limit_kib=$(((64 + threads * buffer) * 1024))
awk -v s="$size" -v mdc="$mdc" -v mdf="$mdf" -v mdb="$mdb" -v muc="$muc" -v mub="$mub" -v rd="$rd" -v ru="$ru" \
    -v rcd="$rcd" -v rcu="$rcu" -v lim="$limit_kib" -v t="$threads" -v b="$buffer" -v r="$rounds" \
    -v v="$upload_version" -v cores="$(nproc)" 'BEGIN {
  printf "file %d MiB, %d threads x %d MiB, %d cores, median of %d alternating rounds, whole-process wall time\n", s / 1048576, t, b, cores, r
  printf "download: curl %.2fs (%.0f MB/s), bkh-transfer %.2fs (%.0f MB/s), bkh/curl speed %.2f\n", mdc, s / mdc / 1e6, mdb, s / mdb / 1e6, mdc / mdb
  printf "download with the file flushed: curl + fsync %.2fs, bkh/curl speed %.2f\n", mdf, mdf / mdb
  printf "upload at %s: curl %.2fs (%.0f MB/s), bkh-transfer %.2fs (%.0f MB/s), bkh/curl speed %.2f\n", v, muc, s / muc / 1e6, mub, s / mub / 1e6, muc / mub
  printf "peak memory: bkh-transfer download %.1f MiB, upload %.1f MiB (goal < %.0f MiB); curl %.1f / %.1f MiB\n", rd / 1024, ru / 1024, lim / 1024, rcd / 1024, rcu / 1024
}'
