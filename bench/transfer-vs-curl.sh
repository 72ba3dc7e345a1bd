#!/usr/bin/env bash
# Times bkh-transfer against curl on the same file served by bkh-testserver over 127.0.0.1, as a
# user sees it: the wall time of the whole process, start to exit, and its peak memory.
#   download into a new file: curl with one ReadFile2 GET of the whole file; bkh-transfer download.
#   download over an existing file: the same, the target there before; curl's file then flushed
#     (sync FILE), since bkh-transfer flushes a file that replaces another before its rename.
#   upload: curl with one WriteFile3 POST of the whole file; bkh-transfer upload through the
#     uploader the server version picks (WriteFile5 at 7.0.0.0, with its fixed pause before
#     WriteFile5End; WriteFile3 at 6.0.0.0).
# Beside them, in the same rounds, the bkh-transfer of commit $OLD_COMMIT (default ca5d741, before
# the transfers were hardened), built from that commit in a temporary folder; skipped with a
# message where the commit is not in the repository.
# Usage: bench/transfer-vs-curl.sh [SIZES_MIB="256 1024"] [THREADS=4] [BUFFER_MIB=8]
# Environment: BKH_BUILD_DIR (default build), ROUNDS (default 5), UPLOAD_VERSION (default 7.0.0.0),
# OLD_COMMIT (default ca5d741), OLD_TRANSFER (a bkh-transfer already built from it; skips the build),
# UPLOAD (default 1; 0 leaves the uploads out).
# Rounds alternate which side goes first; the median round counts. Every timed run starts after a
# sync, so that none pays for the write-back of the one before. The load (uptime) is printed with
# the figures: compare the ratios of one run, not seconds of different runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
sizes=${1:-256 1024}
threads=${2:-4}
buffer=${3:-8}
rounds=${ROUNDS:-5}
upload_version=${UPLOAD_VERSION:-7.0.0.0}
old_commit=${OLD_COMMIT:-ca5d741}
with_upload=${UPLOAD:-1}
transfer=$build/bench/bkh-transfer
[[ -x $transfer ]] || { echo "missing $transfer: build the target bkh-transfer" >&2; exit 2; }
# shellcheck source=bench/bench-common.sh
source "$here/bench/bench-common.sh"
old_build=
trap 'stop_server; rm -rf "$work" ${old_build:+"$old_build"}' EXIT

# The older tool, from the commit's own sources; nothing when the commit is absent or does not build.
old_transfer=${OLD_TRANSFER:-}
if [[ -z $old_transfer ]]; then
  if git -C "$here" cat-file -e "$old_commit^{commit}" 2>/dev/null; then
    # Inside the build folder, so that the compiler cache finds the objects of an earlier run.
    old_build=$(mktemp -d "$build/old-transfer.XXXXXX")
    echo "building bkh-transfer of $old_commit in $old_build ..." >&2
    if git -C "$here" archive "$old_commit" | tar -x -C "$old_build" \
      && mkdir -p "$old_build/build" \
      && cmake -S "$old_build" -B "$old_build/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null \
      && cmake --build "$old_build/build" --target bkh-transfer -j "${BKH_JOBS:-$(nproc)}" >/dev/null; then
      old_transfer=$old_build/build/bench/bkh-transfer
    else
      echo "bkh-transfer of $old_commit did not build; left out" >&2
    fi
  else
    echo "commit $old_commit is not in this repository; the older bkh-transfer is left out" >&2
  fi
fi

start_server

# Wall seconds and peak resident KiB of one whole process (GNU time), its output to $work/out.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" > "$work/out" 2> "$work/err" \
    || { cat "$work/err" >&2; exit 1; }
  cat "$work/time.out"
}
# curl reads its address from standard input, so that the token stays out of the process list.
curl_run() { timed curl --silent --show-error --fail --config - "$@"; }
tool_run() { local tool=$1; shift; timed "$tool" --server "$url" --threads "$threads" --buffer "$buffer" "$@"; }
largest() { sort -g | tail -n1; }
plus() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

# The target of a download: absent (new) or a copy of another file of the same size (overwrite).
prepare_target() {
  rm -f "$1"
  [[ $2 == new ]] || cp "$work/local/other.bin" "$1"
}

# One side of a round each; every timed run starts after a sync. $1: new or overwrite.
curl_down() {
  prepare_target "$work/local/curl.bin" "$1"; sync
  read -r seconds rss < <(curl_run -o "$work/local/curl.bin" <<<"url = \"$url/api/v1/file/ReadFile2?count=$size&lockFile=false&path=%5CShare%5Cbig.bin&sessionId=$token&startIndex=0\"")
  if [[ $1 == overwrite ]]; then
    read -r flush _ < <(timed sync "$work/local/curl.bin")
    seconds=$(plus "$seconds" "$flush")
  fi
  eval "curl_$1+=(\"$seconds\")"; rss_curl+=("$rss")
}
bkh_down() { # $1: new or overwrite, $2: current or old
  local tool=$transfer
  [[ $2 == old ]] && tool=$old_transfer
  prepare_target "$work/local/bkh.bin" "$1"; sync
  read -r seconds rss < <(tool_run "$tool" download 'Share\big.bin' "$work/local/bkh.bin")
  eval "$2_$1+=(\"$seconds\")"; eval "rss_$2+=(\"$rss\")"
  cmp -s "$work/local/bkh.bin" "$work/local/source.bin" || { echo "download differs from the source" >&2; exit 1; }
}
curl_up() {
  rm -f "$work/root/Share/curl-up.bin"; sync
  read -r seconds rss < <(curl_run -X POST -H 'Content-Type: application/octet-stream' -H 'Expect:' -T "$work/local/source.bin" -o /dev/null <<<"url = \"$url/api/v1/file/WriteFile3?getFileInfo=true&path=%5CShare%5Ccurl-up.bin&sessionId=$token&startIndex=0&totalLength=$size&unlockFileAfterWrite=false\"")
  up_curl+=("$seconds"); rss_curl_up+=("$rss")
}
bkh_up() {
  rm -f "$work/root/Share/bkh-up.bin"; sync
  read -r seconds rss < <(tool_run "$transfer" --server-version "$upload_version" upload "$work/local/source.bin" 'Share\bkh-up.bin')
  up_bkh+=("$seconds"); rss_up+=("$rss")
  cmp -s "$work/root/Share/bkh-up.bin" "$work/local/source.bin" || { echo "upload differs from the source" >&2; exit 1; }
}

echo "load before: $(uptime)"
for size_mib in $sizes; do
  size=$((size_mib * 1048576))
  head -c "$size" /dev/urandom > "$work/local/source.bin"
  head -c "$size" /dev/urandom > "$work/local/other.bin"
  cp "$work/local/source.bin" "$work/root/Share/big.bin"
  curl_new=(); curl_overwrite=(); current_new=(); current_overwrite=(); old_new=(); old_overwrite=()
  up_curl=(); up_bkh=(); rss_current=(); rss_old=(); rss_curl=(); rss_up=(); rss_curl_up=()
  for round in $(seq "$rounds"); do
    for kind in new overwrite; do
      # Each side goes first in turn, so that none always meets a warmer cache.
      sides=(curl current old)
      shift_by=$(((round - 1) % 3))
      sides=("${sides[@]:shift_by}" "${sides[@]:0:shift_by}")
      for side in "${sides[@]}"; do
        case $side in
          curl) curl_down "$kind" ;;
          current) bkh_down "$kind" current ;;
          old) if [[ -n $old_transfer ]]; then bkh_down "$kind" old; fi ;;
        esac
      done
    done
    if ((with_upload)); then
      if ((round % 2)); then curl_up; bkh_up; else bkh_up; curl_up; fi
    fi
    line="round $round, $size_mib MiB: new curl ${curl_new[-1]}s bkh ${current_new[-1]}s"
    if [[ -n $old_transfer ]]; then line+=" old ${old_new[-1]}s"; fi
    line+="; overwrite curl+fsync ${curl_overwrite[-1]}s bkh ${current_overwrite[-1]}s"
    if [[ -n $old_transfer ]]; then line+=" old ${old_overwrite[-1]}s"; fi
    if ((with_upload)); then line+="; upload curl ${up_curl[-1]}s bkh ${up_bkh[-1]}s"; fi
    echo "$line"
  done

  mcn=$(median "${curl_new[@]}"); mco=$(median "${curl_overwrite[@]}")
  mbn=$(median "${current_new[@]}"); mbo=$(median "${current_overwrite[@]}")
  mon=0; moo=0; rso=0
  if [[ -n $old_transfer ]]; then
    mon=$(median "${old_new[@]}"); moo=$(median "${old_overwrite[@]}")
    rso=$(printf '%s\n' "${rss_old[@]}" | largest)
  fi
  muc=0; mub=0; rsu=0
  if ((with_upload)); then
    muc=$(median "${up_curl[@]}"); mub=$(median "${up_bkh[@]}"); rsu=$(printf '%s\n' "${rss_up[@]}" | largest)
  fi
  rsb=$(printf '%s\n' "${rss_current[@]}" | largest); rsc=$(printf '%s\n' "${rss_curl[@]}" | largest)
  awk -v s="$size" -v t="$threads" -v b="$buffer" -v r="$rounds" -v cores="$(nproc)" -v load="$(uptime)" \
      -v mcn="$mcn" -v mco="$mco" -v mbn="$mbn" -v mbo="$mbo" -v mon="$mon" -v moo="$moo" \
      -v muc="$muc" -v mub="$mub" -v v="$upload_version" -v up="$with_upload" \
      -v rsb="$rsb" -v rso="$rso" -v rsc="$rsc" -v rsu="$rsu" -v old="$old_commit" 'BEGIN {
    printf "== %d MiB, %d threads x %d MiB, %d cores, median of %d rounds, whole-process wall time\n", s / 1048576, t, b, cores, r
    printf "load after: %s\n", load
    printf "download, new file: curl %.3fs, bkh-transfer %.3fs: %.2fx curl (goal 1.5)", mcn, mbn, mcn / mbn
    if (mon > 0) printf "; %s %.3fs: %.2fx curl", old, mon, mcn / mon
    printf "\n"
    printf "download, over an existing file: curl + fsync %.3fs, bkh-transfer %.3fs: %.2fx (goal 1.0)", mco, mbo, mco / mbo
    if (moo > 0) printf "; %s %.3fs: %.2fx", old, moo, mco / moo
    printf "\n"
    if (up) printf "upload at %s: curl %.3fs, bkh-transfer %.3fs: %.2fx curl\n", v, muc, mub, muc / mub
    printf "peak memory: bkh-transfer download %.1f MiB (goal 96)", rsb / 1024
    if (rso > 0) printf ", %s %.1f MiB", old, rso / 1024
    if (up) printf ", upload %.1f MiB", rsu / 1024
    printf "; curl %.1f MiB\n", rsc / 1024
  }'
done
