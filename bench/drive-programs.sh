#!/usr/bin/env bash
# Times everyday programs on a tree of about 3,000 files in the drive (BKHFileProvider's FUSE mount) on
# bkh-testserver over 127.0.0.1, beside a local folder and bindfs over a local folder (the floor of a FUSE
# file system), in the same run, whole processes:
#   git clone of a local repository (this repository's tree copied five times, two commits: HEAD's
#   tree and OLD's), the first git status after it (with how many files it read again: those written in the
#   index's last second, as many as the clone's timing puts there), tar c of the clone back out (into a local
#   file), git status again once the caches have expired (no file read again) and with every file read again,
#   git checkout of the other commit, tar x of the same files, cp -r of SMALL files of 1 KiB, and
#   rm -rf of the clone; for the drive (and main's host) also the time until the server has the change
#   (its journal empty and the server's folder holding as many files as the local folder's), counted
#   from the program's start, and waited for before the next program starts.
# Peak memory: of the drive host and of bindfs over each of their runs (GNU time).
# Usage: bench/drive-programs.sh   Environment: BKH_BUILD_DIR (default build), ROUNDS (default 3),
# SERVER_VERSION (6.0.0.0; 7.0.0.0 pauses 4 s before the end of each upload), OLD (the 300th commit
# back), SMALL (1000), SIDES ("local bindfs drive"; BKH_HOST with SIDES=drive times another build alone;
# the side "main" runs the build BKH_MAIN_HOST names, beside this one in the same rounds, with the test server
# BKH_MAIN_TESTSERVER names if set: one that knows --keep-alive).
# Each round runs the three in another order; medians count.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BKH_BUILD_DIR:-$here/build}
rounds=${ROUNDS:-3}
server_version=${SERVER_VERSION:-6.0.0.0}
# A user's server runs on another machine. The test server here polls each idle connection every few
# milliseconds until it closes it (cpp-httplib's keep-alive wait): after the uploads of a row, 20 threads
# waking a hundred times a second on the programs' CPUs. Closed after 1 s, not 5, and waited out.
keep_alive=(--keep-alive 1)
keep_alive_over=1.2
old=${OLD:-$(git -C "$here" rev-list HEAD | sed -n 300p)}
small=${SMALL:-1000}
command -v bindfs > /dev/null || { echo "bindfs is missing: scripts/install-deps.sh installs it" >&2; exit 2; }
# shellcheck source=bench/drive-common.sh
source "$here/bench/drive-common.sh"

bind_pid=
stop_bindfs() {
  if [[ -n $bind_pid ]]; then
    fusermount3 -u "$work/bind" 2>/dev/null || true
    wait "$bind_pid" 2>/dev/null || true
    bind_pid=
  fi
}
trap 'stop_bindfs; cleanup' EXIT

# The repository: five copies of a tree per commit, OLD's first, then HEAD's (what a clone checks out).
make_repository() {
  local src=$work/src commit tree
  git init -q -b main "$src"
  for commit in "$old" HEAD; do
    find "$src" -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +
    mkdir -p "$work/tree"
    git -C "$here" archive "$commit" | tar x -C "$work/tree"
    for copy in 1 2 3 4 5; do cp -r "$work/tree" "$src/copy$copy"; done
    rm -rf "$work/tree"
    git -C "$src" add -A
    git -C "$src" -c user.name=bench -c user.email=bench@example.invalid commit -q -m "$commit"
  done
  git clone -q --bare "$src" "$work/repo.git"
  rm -rf "$src"
  git -C "$work/repo.git" archive HEAD > "$work/tree.tar"
  mkdir -p "$work/small"
  head -c $((small * 1024)) /dev/urandom | split -b 1024 -a 5 - "$work/small/f"
  echo "$(git -C "$work/repo.git" ls-tree -r HEAD | wc -l) files at HEAD;" \
    "$(git -C "$work/repo.git" diff --name-only HEAD~1 HEAD | wc -l) differ from the other commit" >&2
}

count_files() { if [[ -d $1 ]]; then find "$1" -type f | wc -l; else echo 0; fi; }
# Seconds from $2 until the server's folder $1 holds $3 files and the host's journal holds no record; "timeout"
# after 10 minutes. Returns once the test server has closed the connections idle since (not counted).
until_server_has() {
  local folder=$1 since=$2 count=$3
  for _ in $(seq 6000); do
    if [[ -z $(find "$work/host-cache/journal" -type f -size +0c 2>/dev/null | head -n1) ]] && (( $(count_files "$folder") == count )); then
      awk -v a="$since" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'
      sleep "$keep_alive_over"
      return
    fi
    sleep 0.1
  done
  echo "timeout"
}

steps=(clone status tarc walk rereadall checkout tarx cpr rmrf)
declare -A times server_times reread
# Until the host's change has reached the server and the kernel's entries (bindfs's second, the host's window of
# 3 s) have expired, 4 s at least.
settle() {
  local start
  start=$(date +%s.%N)
  hosted && until_server_has "$server/repo" "$start" "$(count_files "$work/local/ref-clone/repo")" > /dev/null
  sleep "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { w = 4 - (b - a); print (w > 0 ? w : 0) }')"
}
# Runs every step in folder $2 for the side $1 (local, bindfs, drive, main); the hosts' server folder is
# $work/root/Share, and each of their steps starts once the server has the one before. Each step's time
# goes into times[side.step], the time until the server had it into server_times[side.step].
run_side() {
  local side=$1 dest=$2 start t expected
  local server=$work/root/Share
  # main's host too: a program started while the uploads of the one before still run is slowed by them.
  hosted() { [[ $side == drive || $side == main ]]; }
  sync
  start=$(date +%s.%N); t=$(timed git clone -q "file://$work/repo.git" "$dest/repo")
  times[$side.clone]+="$t "
  hosted && server_times[$side.clone]+="$(until_server_has "$server/repo" "$start" "$(count_files "$work/local/ref-clone/repo")") "
  t=$(GIT_TRACE2_PERF="$work/status.trace" timed git -C "$dest/repo" status --porcelain); times[$side.status]+="$t "
  # git reads again each file not older than its index (in seconds): the refresh's lstat count.
  reread[$side]+="$(sed -n 's|.*refresh/sum_lstat:\([0-9]*\).*|\1|p' "$work/status.trace" | tail -n1) "
  rm -f "$work/status.trace"
  t=$(timed tar c -C "$dest" -f "$work/out.tar" repo); times[$side.tarc]+="$t "
  rm -f "$work/out.tar"
  # The first status wrote an index newer than every file: once the caches have expired, the same walk
  # reads nothing again.
  settle
  t=$(timed git -C "$dest/repo" status --porcelain); times[$side.walk]+="$t "
  # Dated at its commit, before every file, the index has git read every file again.
  touch -d "@$(git -C "$dest/repo" log -1 --format=%ct)" "$dest/repo/.git/index"
  settle
  t=$(timed git -C "$dest/repo" status --porcelain); times[$side.rereadall]+="$t "
  hosted && until_server_has "$server/repo" "$(date +%s.%N)" "$(count_files "$work/local/ref-clone/repo")" > /dev/null
  start=$(date +%s.%N); t=$(timed git -C "$dest/repo" checkout -q HEAD~1)
  times[$side.checkout]+="$t "
  hosted && server_times[$side.checkout]+="$(until_server_has "$server/repo" "$start" "$(count_files "$work/local/ref-checkout/repo")") "
  start=$(date +%s.%N); t=$(mkdir "$dest/x" && timed tar x -C "$dest/x" -f "$work/tree.tar"); times[$side.tarx]+="$t "
  hosted && server_times[$side.tarx]+="$(until_server_has "$server/x" "$start" "$(tar tf "$work/tree.tar" | grep -vc '/$')") "
  start=$(date +%s.%N); t=$(timed cp -r "$work/small" "$dest/small"); times[$side.cpr]+="$t "
  hosted && server_times[$side.cpr]+="$(until_server_has "$server/small" "$start" "$small") "
  start=$(date +%s.%N); t=$(timed rm -rf "$dest/repo"); times[$side.rmrf]+="$t "
  hosted && server_times[$side.rmrf]+="$(until_server_has "$server/repo" "$start" 0) "
  rm -rf "$dest/x" "$dest/small"
}

make_repository
# The references: what a local folder holds after the same clone, and after the checkout (the server's counts).
for ref in clone checkout; do
  mkdir -p "$work/local/ref-$ref"
  git clone -q "file://$work/repo.git" "$work/local/ref-$ref/repo"
  git -C "$work/local/ref-$ref/repo" status --porcelain > /dev/null
done
git -C "$work/local/ref-checkout/repo" checkout -q HEAD~1
: > "$work/peaks"; : > "$work/bind-peaks"

side_local() { rm -rf "$work/local/run"; mkdir -p "$work/local/run"; run_side local "$work/local/run"; rm -rf "$work/local/run"; }
side_bindfs() {
  rm -rf "$work/under"; mkdir -p "$work/under" "$work/bind"
  /usr/bin/time -f '%M' -o "$work/bind.time" bindfs -f "$work/under" "$work/bind" 2> /dev/null &
  bind_pid=$!
  for _ in $(seq 100); do mountpoint -q "$work/bind" && break; sleep 0.05; done
  run_side bindfs "$work/bind"
  stop_bindfs; cat "$work/bind.time" >> "$work/bind-peaks"; rm -rf "$work/under"
}
side_drive() {
  rm -rf "$work/root/Share" "$work/host-cache"; mkdir -p "$work/root/Share"
  start_server_at "$server_version" "${keep_alive[@]}"
  start_host --server-version "$server_version"
  run_side drive "$work/mnt/Share"
  stop_host; host_peak_kib >> "$work/peaks"; stop_server
}
side_main() {
  local this=$host this_server=$testserver
  host=${BKH_MAIN_HOST:?the side main needs BKH_MAIN_HOST}
  testserver=${BKH_MAIN_TESTSERVER:-$testserver}
  rm -rf "$work/root/Share" "$work/host-cache"; mkdir -p "$work/root/Share"
  start_server_at "$server_version" "${keep_alive[@]}"
  start_host --server-version "$server_version"
  run_side main "$work/mnt/Share"
  stop_host; stop_server
  host=$this testserver=$this_server
}

read -ra order <<< "${SIDES:-local bindfs drive}"
for round in $(seq "$rounds"); do
  echo "round $round (load: $(cut -d' ' -f1-3 /proc/loadavg)): ${order[*]}" >&2
  for side in "${order[@]}"; do "side_$side"; done
  order=("${order[@]:1}" "${order[0]}")
done

declare -A names=([clone]="git clone" [status]="first git status" [tarc]="tar c of the clone"
       [walk]="git status again, no file read again" [rereadall]="git status, every file read again" [checkout]="git checkout"
       [tarx]="tar x" [cpr]="cp -r of $small x 1 KiB" [rmrf]="rm -rf of the clone")
echo "medians over $rounds rounds at $server_version (load: $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '| %s | %s | %s | %s | %s | %s | %s |\n' program drive "on the server" main "main: on the server" bindfs local
server_median() { [[ -n ${server_times[$1]:-} ]] && echo "$(median ${server_times[$1]}) s" || echo "—"; }
for step in "${steps[@]}"; do
  # shellcheck disable=SC2086
  printf '| %s | %s s | %s | %s s | %s | %s s | %s s |\n' "${names[$step]}" "$(median ${times[drive.$step]:-})" \
    "$(server_median "drive.$step")" "$(median ${times[main.$step]:-})" "$(server_median "main.$step")" \
    "$(median ${times[bindfs.$step]:-})" "$(median ${times[local.$step]:-})"
done
for side in drive main bindfs local; do
  if [[ -n ${reread[$side]:-} ]]; then
    echo "first git status on $side, each round: ${times[$side.status]}s; files it read again: ${reread[$side]}"
  fi
done
peak_mib() { local kib; kib=$(sort -n "$1" | tail -n1); echo $(( ${kib:-0} / 1024 )); }
echo "host peak memory $(peak_mib "$work/peaks") MiB, bindfs $(peak_mib "$work/bind-peaks") MiB"
