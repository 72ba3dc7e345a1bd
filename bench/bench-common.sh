# Sourced by the benchmarks: the test server, a private work folder with the session token, and
# the median. Needs $build set; each script sets its own trap, which calls stop_server and removes
# $work.
testserver=$build/testserver/bkh-testserver
[[ -x $testserver ]] || { echo "missing $testserver: build the target bkh-testserver" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
mkdir -p "$work/root/Share" "$work/local"
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
export BKH_TOKEN=$token

# Serves $work/root as 7.0.0.0 with the extra options given; sets $url.
start_server() {
  # The last run's address must not be read before the new server empties the file.
  rm -f "$work/server.out"
  "$testserver" --root "$work/root" --port 0 --token "$token" --version 7.0.0.0 "$@" > "$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
  url=$(head -n1 "$work/server.out")
  [[ $url == http://127.0.0.1:* ]] || { echo "bkh-testserver did not start" >&2; exit 1; }
}
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}

# The middle of the numbers given (the lower middle of an even count): one lucky round on a busy
# machine does not make it.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
