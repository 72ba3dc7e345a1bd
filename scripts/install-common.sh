# Sourced by the install checks: a private work folder, the test server over a sample share, and
# one mount of the drive from a given drive host. Needs $build set; the caller's trap calls
# cleanup_work.
work=$(mktemp -d)
server_pid=
mkdir -p "$work/root/Share" "$work/mnt"
echo "Welcome to Brackenhold." > "$work/root/Share/Welcome.txt"
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

start_server() {
  "$build/testserver/bkh-testserver" --root "$work/root" --port 0 --token "$token" --version 7.0.0.0 \
    > "$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
  url=$(head -n1 "$work/server.out")
  [[ $url == http://127.0.0.1:* ]] || { echo "bkh-testserver did not start" >&2; return 1; }
}

cleanup_work() {
  mountpoint -q "$work/mnt" && fusermount3 -u -z "$work/mnt"
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}

# check_mount HOST: HOST serves the share on $work/mnt, the sample file reads back through the
# mount, and the host ends once it is unmounted.
check_mount() {
  local host=$1 pid read_back
  BKH_TOKEN=$token "$host" --mount "$work/mnt" --server "$url" --share Share --cache "$work/host-cache" \
    > "$work/host.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  read_back=$(cat "$work/mnt/Share/Welcome.txt" 2>/dev/null || true)
  mountpoint -q "$work/mnt" && fusermount3 -u "$work/mnt"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null && { echo "$host did not end after the unmount" >&2; wait "$pid"; return 1; }
  wait "$pid" || true
  if [[ $read_back != "Welcome to Brackenhold." ]]; then
    echo "$host: the sample file did not read back through the mount:" >&2
    tail -n 20 "$work/host.log" >&2
    return 1
  fi
  echo "mounted from $host and read the sample file"
}
