# Sourced by the drive benchmarks: what every benchmark shares (bench-common.sh), the host on
# $work/mnt under /usr/bin/time, the timing helper, and a trap that stops host and server.
# Needs $build set.
# shellcheck source=bench/bench-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
host=$build/fileprovider/BKHFileProvider
[[ -x $host ]] || { echo "missing $host: build the target BKHFileProvider" >&2; exit 2; }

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

# A fresh host serving the share "Share" on $work/mnt, with the extra options given.
start_host() {
  rm -f "$work/host.time"
  /usr/bin/time -v -o "$work/host.time" "$host" --mount "$work/mnt" --server "$url" --share Share "$@" \
    > /dev/null 2> "$work/host.err" &
  host_pid=$!
  for _ in $(seq 200); do mountpoint -q "$work/mnt" && return; sleep 0.05; done
  cat "$work/host.err" >&2
  echo "the host did not mount" >&2
  exit 1
}
host_peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/host.time"; }
