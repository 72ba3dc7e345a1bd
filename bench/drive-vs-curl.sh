#!/usr/bin/env bash
# Times reading through the drive (BKHFileProvider's FUSE mount) against curl and the local disk,
# on files served by bkh-testserver over 127.0.0.1. Whole-process wall times:
#   first cat:  `cat` of a fresh host's mount file to /dev/null (the fetch into the content cache, then
#               the read) beside curl fetching the same file to disk with one ReadFile2 GET;
#   second cat: `cat` of the same file again (from the content cache) beside `cat` of a local copy;
#   first byte: `head -c 1` of the file on a fresh host, and last MiB: `tail -c 1048576` on another
#               (each after an untimed `ls` of the folder), beside the same on the local copy,
#               compared with curl's time for the whole file;
#   ls -l:      `ls -l` of a folder of FOLDER_ENTRIES files on a fresh host beside curl fetching its
#               GetChildren4 listing.
# The host runs with "downloadThreads" THREADS and "downloadBuffer" BUFFER_MIB; its peak memory comes
# from /usr/bin/time -v over its whole run.
# Usage: bench/drive-vs-curl.sh [SIZE_MIB=1024] [THREADS=4] [BUFFER_MIB=8]
# Environment: BKH_BUILD_DIR (default build), ROUNDS (default 5), FOLDER_ENTRIES (default 10000).
# Rounds alternate which side goes first; the median round counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
size_mib=${1:-1024}
threads=${2:-4}
buffer=${3:-8}
rounds=${ROUNDS:-5}
entries=${FOLDER_ENTRIES:-10000}
size=$((size_mib * 1048576))
# shellcheck source=bench/drive-common.sh
source "$here/bench/drive-common.sh"
mkdir -p "$work/root/Share/Many"
head -c "$size" /dev/urandom > "$work/local/source.bin"
cp "$work/local/source.bin" "$work/root/Share/big.bin"
(cd "$work/root/Share/Many" && seq -f 'entry-%05g.txt' 1 "$entries" | xargs touch)

start_server

# curl reads its address from standard input, so that the token stays out of the process list.
curl_get() { curl --silent --show-error --fail --config - "$@"; }
fetch_file() { curl_get -o "$work/local/curl.bin" <<<"url = \"$url/api/v1/file/ReadFile2?count=$size&lockFile=false&path=%5CShare%5Cbig.bin&sessionId=$token&startIndex=0\""; }
fetch_listing() { curl_get -o /dev/null <<<"url = \"$url/api/v1/folder/GetChildren4?path=dav%5CShare%5CMany&sessionId=$token\""; }
cat_mount() { cat "$work/mnt/Share/big.bin" > /dev/null; }
cat_local() { cat "$work/local/source.bin" > /dev/null; }
ls_mount() { ls -l "$work/mnt/Share/Many" > /dev/null; }
head_mount() { head -c 1 "$work/mnt/Share/big.bin" > /dev/null; }
head_local() { head -c 1 "$work/local/source.bin" > /dev/null; }
tail_mount() { tail -c 1048576 "$work/mnt/Share/big.bin" > /dev/null; }
tail_local() { tail -c 1048576 "$work/local/source.bin" > /dev/null; }

# The first byte and the last MiB of the file, each on a fresh host (nothing in its content cache)
# whose folder was listed first, as a user opening the file has.
first_bytes() {
  start_host --download-threads "$threads" --download-buffer "$buffer"; ls "$work/mnt/Share" > /dev/null
  head_mnt+=("$(timed head_mount)"); head_loc+=("$(timed head_local)")
  stop_host
  start_host --download-threads "$threads" --download-buffer "$buffer"; ls "$work/mnt/Share" > /dev/null
  tail_mnt+=("$(timed tail_mount)"); tail_loc+=("$(timed tail_local)")
  stop_host
}


first_curl=(); first_cat=(); second_local=(); second_cat=(); ls_curl=(); ls_mnt=(); peak=0
head_mnt=(); head_loc=(); tail_mnt=(); tail_loc=()
for round in $(seq "$rounds"); do
  # The listing, on a fresh host.
  start_host --download-threads "$threads" --download-buffer "$buffer"
  if ((round % 2)); then
    ls_curl+=("$(timed fetch_listing)"); ls_mnt+=("$(timed ls_mount)")
  else
    ls_mnt+=("$(timed ls_mount)"); ls_curl+=("$(timed fetch_listing)")
  fi
  stop_host
  if ((round % 2 == 0)); then first_bytes; fi

  # The file, on another fresh host: nothing in its content cache.
  rm -f "$work/local/curl.bin"
  sync
  start_host --download-threads "$threads" --download-buffer "$buffer"
  if ((round % 2)); then
    first_curl+=("$(timed fetch_file)"); sync; first_cat+=("$(timed cat_mount)")
  else
    first_cat+=("$(timed cat_mount)"); sync; first_curl+=("$(timed fetch_file)")
  fi
  cmp -s "$work/local/curl.bin" "$work/local/source.bin" || { echo "curl's copy differs" >&2; exit 1; }
  cmp -s "$work/mnt/Share/big.bin" "$work/local/source.bin" || { echo "the mount's contents differ" >&2; exit 1; }
  if ((round % 2)); then
    second_local+=("$(timed cat_local)"); second_cat+=("$(timed cat_mount)")
  else
    second_cat+=("$(timed cat_mount)"); second_local+=("$(timed cat_local)")
  fi
  stop_host
  kib=$(host_peak_kib); ((kib > peak)) && peak=$kib
  if ((round % 2)); then first_bytes; fi
  echo "round $round: ls -l ${ls_mnt[-1]}s vs curl ${ls_curl[-1]}s; first cat ${first_cat[-1]}s vs curl ${first_curl[-1]}s;" \
       "second cat ${second_cat[-1]}s vs local ${second_local[-1]}s; head -c 1 ${head_mnt[-1]}s, tail -c 1 MiB ${tail_mnt[-1]}s;" \
       "host peak $((kib / 1024)) MiB"
done

fc=$(median "${first_curl[@]}"); fm=$(median "${first_cat[@]}")
sl=$(median "${second_local[@]}"); sm=$(median "${second_cat[@]}")
lc=$(median "${ls_curl[@]}"); lm=$(median "${ls_mnt[@]}")
hm=$(median "${head_mnt[@]}"); hl=$(median "${head_loc[@]}"); tm=$(median "${tail_mnt[@]}"); tl=$(median "${tail_loc[@]}")
awk -v s="$size" -v fc="$fc" -v fm="$fm" -v sl="$sl" -v sm="$sm" -v lc="$lc" -v lm="$lm" -v peak="$peak" \
    -v hm="$hm" -v hl="$hl" -v tm="$tm" -v tl="$tl" \
    -v t="$threads" -v b="$buffer" -v n="$entries" -v r="$rounds" -v cores="$(nproc)" 'BEGIN {
  printf "file %d MiB, %d threads x %d MiB, folder of %d entries, %d cores, median of %d rounds\n", s / 1048576, t, b, n, cores, r
  printf "first cat:  mount %.2fs, curl %.2fs, speed ratio mount/curl %.2f (goal >= 0.8)\n", fm, fc, fc / fm
  printf "second cat: mount %.2fs, local %.2fs, speed ratio mount/local %.2f (goal >= 0.5)\n", sm, sl, sl / sm
  printf "ls -l:      mount %.3fs, curl %.3fs, time ratio mount/curl %.2f (goal <= 2)\n", lm, lc, lm / lc
  printf "first byte: mount %.3fs, local %.3fs, %.1f %% of curl for the whole file (goal < 5 %%)\n", hm, hl, 100 * hm / fc
  printf "last MiB:   mount %.3fs, local %.3fs, %.1f %% of curl for the whole file (goal < 5 %%)\n", tm, tl, 100 * tm / fc
  printf "host peak memory %.1f MiB (goal <= %d MiB)\n", peak / 1024, 64 + t * b
}'
