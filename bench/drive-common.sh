# Sourced by the drive benchmarks: what every benchmark shares (bench-common.sh), the host on
# $work/mnt under /usr/bin/time, the timing helper, and a trap that stops host and server.
# Needs $build set.
# shellcheck source=bench/bench-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
# BKH_HOST: another build of the host (an older commit's), beside the same test server.
host=${BKH_HOST:-$build/fileprovider/BKHFileProvider}
[[ -x $host ]] || { echo "missing $host: build the target BKHFileProvider" >&2; exit 2; }

# The server at version $1 (bench-common's start_server always answers 7.0.0.0), the test server's
# options after it.
start_server_at() {
  # The last run's address must not be read before the new server empties the file.
  rm -f "$work/server.out"
  "$testserver" --root "$work/root" --port 0 --token "$token" --version "$1" "${@:2}" > "$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
  url=$(head -n1 "$work/server.out")
  [[ $url == http://127.0.0.1:* ]] || { echo "bkh-testserver did not start" >&2; exit 1; }
}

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
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt"

# Wall time of one whole process, in seconds.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

# Seconds until the server folder $1 holds $2 files of $3 bytes each (named like $5, default any
# name) and the host's journal in $work/cache holds no record (the server sets a file's length before its
# blocks arrive), counted from $4 (date +%s.%N); "timeout" after 5 minutes.
until_on_server() {
  local folder=$1 count=$2 size=$3 since=$4 name=${5:-*}
  for _ in $(seq 6000); do
    if [[ -d $folder ]] && (( $(find "$folder" -type f -name "$name" -size "${size}c" | wc -l) >= count )) \
      && [[ -z $(find "$work/cache/journal" -type f -size +0c 2>/dev/null | head -n1) ]]; then
      awk -v a="$since" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'
      return
    fi
    sleep 0.05
  done
  echo "timeout"
}

# A fresh host serving the share "Share" on $work/mnt, with the extra options given; its cache is
# in $work/host-cache unless they name one, so that a killed host leaves nothing outside $work.
start_host() {
  rm -f "$work/host.time"
  local cache=(--cache "$work/host-cache")
  [[ " $* " == *" --cache "* ]] && cache=()
  /usr/bin/time -v -o "$work/host.time" "$host" --mount "$work/mnt" --server "$url" --share Share "${cache[@]}" "$@" \
    > /dev/null 2> "$work/host.err" &
  host_pid=$!
  for _ in $(seq 200); do mountpoint -q "$work/mnt" && return; sleep 0.05; done
  cat "$work/host.err" >&2
  echo "the host did not mount" >&2
  exit 1
}
host_peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/host.time"; }
