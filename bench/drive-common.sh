# Sourced by the drive benchmarks: the programs, a private work folder removed at exit, the test
# server, the host on $work/mnt under /usr/bin/time, and the timing helpers. Needs $build set.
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
export BKH_TOKEN=$token

# Serves $work/root as 7.0.0.0; sets $url.
start_server() {
  "$testserver" --root "$work/root" --port 0 --token "$token" --version 7.0.0.0 > "$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
  url=$(head -n1 "$work/server.out")
  [[ $url == http://127.0.0.1:* ]] || { echo "bkh-testserver did not start" >&2; exit 1; }
}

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
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
