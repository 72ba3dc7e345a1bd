#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and checks what a user gets: our three
# programs where they belong and each starting, valid desktop entries with their icon and MIME
# type, the installed drive host mounting the test server's share and refusing calls from other
# programs, and the installed launcher obeying the installed application's quit notice but not one
# from a program outside the install.
# Runs inside a session bus of its own (dbus-run-session). Skips (77) without FUSE outside CI.
#   check-install.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -e /dev/fuse ]] || ! command -v fusermount3 >/dev/null; then
  [[ ${CI:-} == true ]] && { echo "no FUSE here" >&2; exit 1; }
  echo "no FUSE here: skipped"; exit 77
fi
# shellcheck source=scripts/install-common.sh
source "$here/scripts/install-common.sh"
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  cleanup_work
}
trap finish EXIT
fail() { echo "install check: $*" >&2; exit 1; }
has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

stage=$work/stage
DESTDIR=$stage cmake --install "$build" > /dev/null
prefix=$stage$(cache CMAKE_INSTALL_PREFIX)
bin=$prefix/$(cache CMAKE_INSTALL_BINDIR)
libexec=$prefix/$(cache CMAKE_INSTALL_LIBEXECDIR)
share=$prefix/$(cache CMAKE_INSTALL_DATAROOTDIR)

# Our programs, and no other program, each where the others look for it.
expected=$(printf '%s\n' "$bin/Brackenhold" "$libexec/BKHFileProvider" "$libexec/BKHLauncher" | sort)
found=$(find "$stage" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print | sort)
[[ $found == "$expected" ]] || fail "installed programs differ:"$'\n'"$found"$'\n'"expected:"$'\n'"$expected"
for program in $expected; do
  out=$("$program" --help 2>&1) || fail "$program --help failed: $out"
  grep -q "Usage" <<< "$out" || fail "$program --help printed no usage: $out"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version 2>&1) || fail "$program --version failed: $out"
  grep -q "^$(basename "$program") [0-9]" <<< "$out" || fail "$program --version printed no version: $out"
done
echo "installed and started: $(echo $expected)"

# Where the desktop finds them.
entries=$(find "$stage" -name '*.desktop')
[[ -n $entries ]] || fail "no desktop entries installed"
for entry in $entries; do
  desktop-file-validate "$entry" || fail "$entry is not a valid desktop entry"
done
[[ -f $share/applications/brackenhold.desktop ]] || fail "no application entry"
icon=$(sed -n 's/^Icon=//p' "$share/applications/brackenhold.desktop")
[[ -f $share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "no icon $icon"
grep -q 'application/x-brackenhold-share' "$share/mime/packages/brackenhold-share.xml" || fail "no MIME type"
echo "desktop entries valid: $(echo $entries | wc -w)"

# What the software centre, the package tools and man read.
metainfo=$share/metainfo/com.brackenhold.Brackenhold.metainfo.xml
appstreamcli validate --no-net "$metainfo" > /dev/null || fail "$metainfo does not validate"
grep -q "<launchable type=\"desktop-id\">brackenhold.desktop</launchable>" "$metainfo" || fail "the metainfo names another entry"
[[ -s $share/doc/brackenhold/copyright ]] || fail "no copyright file"
gzip -t "$share/doc/brackenhold/changelog.gz" || fail "no changelog"
gzip -t "$share/man/man1/Brackenhold.1.gz" || fail "no manual page"
echo "metainfo valid, copyright, changelog and manual page installed"

start_server
check_mount "$libexec/BKHFileProvider"

# The installed drive host on the bus answers no program outside the install (dbus-send here).
"$libexec/BKHFileProvider" --bus-name com.brackenhold.FileProvider.check > "$work/bus-host.log" 2>&1 &
bus_host=$!; pids+=("$bus_host")
for _ in $(seq 100); do has_name com.brackenhold.FileProvider.check && break; sleep 0.1; done
answer=$(dbus-send --session --print-reply --dest=com.brackenhold.FileProvider.check /com/brackenhold/FileProvider \
  com.brackenhold.FileProvider.DomainManager.DomainState 2>&1 || true)
grep -q 'com.brackenhold.FileProvider.Error.AccessDenied' <<< "$answer" \
  || fail "the installed drive host answered a program outside the install: $answer"
kill "$bus_host"; wait "$bus_host" || true
echo "the installed drive host refused a program outside the install"

# The launcher at log-in, as the installed programs run it, in a home of its own.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
# First a program outside the install holds the application's name and asks the launcher to
# quit; the installed application is out of the way so the launcher cannot start it.
mv "$bin/Brackenhold" "$bin/Brackenhold.away"
"$libexec/BKHLauncher" & launcher=$!; pids+=("$launcher")
for _ in $(seq 100); do has_name com.brackenhold.BKHLauncher && break; sleep 0.1; done
has_name com.brackenhold.BKHLauncher || fail "the installed launcher did not start"
BKH_FAKE_APP_MARKER=$work/marker BKH_FAKE_APP_NOTICES=com.brackenhold.mac \
  "$build/tests/launcher/bkh_fake_main_app" & outsider=$!; pids+=("$outsider")
for _ in $(seq 150); do grep -qs posted "$work/marker" && break; sleep 0.1; done
grep -qs posted "$work/marker" || fail "the program outside the install did not post"
sleep 2
kill -0 "$launcher" 2>/dev/null || fail "the installed launcher obeyed a program outside the install"
kill "$outsider"; wait "$outsider" || true
for _ in $(seq 50); do has_name com.brackenhold.mac || break; sleep 0.1; done
echo "the installed launcher refused the quit notice of a program outside the install"

# Then the installed application starts and sends its notice: the launcher quits.
mv "$bin/Brackenhold.away" "$bin/Brackenhold"
"$bin/Brackenhold" > "$work/app.log" 2>&1 & app=$!; pids+=("$app")
for _ in $(seq 300); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.1; done
kill -0 "$launcher" 2>/dev/null && fail "the installed launcher ignored the installed application's notice"
wait "$launcher" || fail "the installed launcher ended with an error"
kill -TERM "$app"; wait "$app" || true
echo "the installed launcher quit on the installed application's notice"
