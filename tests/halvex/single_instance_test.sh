#!/usr/bin/env bash
# The real program on an X display of Xvfb, where no window manager runs: a second start
# hands its activation to the first and ends with status 0, raising the first one's window
# above another; closing the window ends the program; a killed instance does not keep the
# next start from running, nor does one that does not answer hold a second start up.
set -euo pipefail
# A display of its own, 1280x800, ready before anything runs on it and not reset between
# the clients that come and go here.
if [ -z "${HALVEX_UNDER_XVFB:-}" ]; then
  exec "$(dirname "$0")/../support/with-xvfb" env HALVEX_UNDER_XVFB=1 bash "$0" "$@"
fi
halvex=$1
xtool=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/halvex-instance-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
export XDG_DATA_HOME="$root/data" TMPDIR="$root/tmp"
export QT_QPA_PLATFORM=xcb
# The host's own lines (silent by default) say when an activation arrived.
export QT_LOGGING_RULES="halvex.host.info=true"
# Nothing leaves the machine: the cloud and the remote configuration point at a closed
# loopback port, Avahi's client finds no bus, the printers' DNS-SD tools are stand-ins.
export HALVEX_CLOUD_URL=http://127.0.0.1:9 HALVEX_REMOTE_CONFIG_URL=http://127.0.0.1:9/halvex/config.json
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent
mkdir -p "$root/bin" "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"
for tool in dns-sd avahi-publish; do printf '#!/bin/sh\nexec sleep 600\n' > "$root/bin/$tool"; chmod +x "$root/bin/$tool"; done
export PATH="$root/bin:$PATH"

fail() { echo "FAIL: $*"; for f in "$root"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
passed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }

# Waits up to $2 tenths of a second for the command "$1" to succeed.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do eval "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# Asks the window titled Halvex to close, as a window manager's close button does, until
# process $1 has ended (up to 30 s). Without a window manager Qt now and then lets the first
# request of a fresh window go unanswered, so it is repeated every 2 s, as a user would.
close_until_ended() {
  local i
  for ((i = 0; i < 15; i++)); do
    "$xtool" close Halvex 2>/dev/null || true
    wait_for "! kill -0 $1" 20 && return 0
  done
  return 1
}

start_first() {  # $1: log name; sets first_pid
  (cd "$root" && exec "$halvex") >"$root/$1.log" 2>&1 &
  first_pid=$!
  pids+=("$first_pid")
  wait_for "'$xtool' geometry Halvex" 600 || fail "no Halvex window appeared"
}

# The display answers before anything starts on it.
wait_for "'$xtool' ping" 100 || fail "the X display $DISPLAY does not answer"

# 1. The window takes the host's size and place: 1200x800, centred on the 1280x800 screen.
start_first first
read -r x y w h < <("$xtool" geometry Halvex)
[ "$w" = 1200 ] && [ "$h" = 800 ] && [ "$x" = 40 ] && [ "$y" = 0 ] || fail "window frame $x $y $w $h"
pass "the main window keeps its initial frame"

# 2. Another window covers it; a second start raises it again and ends with status 0.
xmessage -title cover "another application" >/dev/null 2>&1 &
pids+=("$!"); disown "$!"
wait_for "'$xtool' top cover" 100 || fail "the covering window did not come up"
! "$xtool" top Halvex || fail "Halvex is still on top"
started=$SECONDS
rc=0
(cd "$root" && exec timeout 20 "$halvex") >"$root/second.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "the second start ended with status $rc"
[ $((SECONDS - started)) -le 10 ] || fail "the second start took $((SECONDS - started)) s"
# The reply may come after the second start stopped waiting for it on a loaded machine; that the
# running instance took the message is checked on its side just below.
grep -q "handed activation to the running instance" "$root/second.log" || fail "no hand-over"
wait_for "grep -q 'activation requested by a later start' '$root/first.log'" 50 || fail "activation did not arrive"
wait_for "'$xtool' top Halvex" 50 || fail "the window was not raised"
wait_for "'$xtool' focused Halvex" 50 || fail "the window did not get the focus"
kill -0 "$first_pid" || fail "the first instance ended"
[ "$(grep -c 'activation requested' "$root/first.log")" = 1 ] || fail "activation arrived more than once"
[ ! -e "$HOME/Documents/pellora/.halvex.db" ] || [ "$(grep -c '"app_version"' "$HOME/Documents/pellora/.halvex.db")" -le 1 ] \
  || fail "the second start wrote to the database"
pass "a second start activates the first and ends with status 0"

# 3. Closing the window ends the program, and it leaves no lock or socket behind.
close_until_ended "$first_pid" || fail "the program did not end after its window closed"
wait "$first_pid" || fail "the program ended with status $?"
[ -z "$(ls -A "$XDG_RUNTIME_DIR" | grep com.pelloralive.halvex || true)" ] || fail "left behind: $(ls -A "$XDG_RUNTIME_DIR")"
pass "closing the window ends the program"

# 4. A killed instance leaves its lock and socket; the next start runs anyway.
start_first killed
kill -9 "$first_pid"; wait "$first_pid" 2>/dev/null || true
ls "$XDG_RUNTIME_DIR"/com.pelloralive.halvex.lock >/dev/null || fail "the killed instance left no lock to test with"
start_first after
grep -q "activation requested" "$root/after.log" && fail "the new instance took itself for a second start"
rc=0
(cd "$root" && exec timeout 20 "$halvex") >"$root/again.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "a second start after the take-over ended with status $rc"
wait_for "grep -q 'activation requested by a later start' '$root/after.log'" 50 || fail "the new instance was not activated"
kill -0 "$first_pid" || fail "the new instance ended"
pass "a killed instance does not block the next start"

# 5. A running instance that does not answer (stopped) still ends a second start, with 0.
kill -STOP "$first_pid"
rc=0
(cd "$root" && exec timeout 20 "$halvex") >"$root/stopped.log" 2>&1 || rc=$?
kill -CONT "$first_pid"
[ "$rc" = 0 ] || fail "a second start beside a stopped instance ended with status $rc"
kill -0 "$first_pid" || fail "the stopped instance ended"
close_until_ended "$first_pid" || fail "the new instance did not end after its window closed"
wait "$first_pid" || fail "the new instance ended with status $?"
pass "a second start beside an instance that does not answer still ends"

ls "$root"/crash-log-* >/dev/null 2>&1 && { echo "interface errors:"; cat "$root"/crash-log-*; exit 1; }
echo "$passed passed, 0 failed"
