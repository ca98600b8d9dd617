#!/usr/bin/env bash
# Starts the host program headless with an empty HOME and checks the data it leaves.
set -euo pipefail
halvex=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/halvex-host-XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
export QT_QPA_PLATFORM=offscreen
# Nothing leaves the machine: the cloud and the remote configuration point at a closed loopback port.
export HALVEX_CLOUD_URL=http://127.0.0.1:9 HALVEX_REMOTE_CONFIG_URL=http://127.0.0.1:9/halvex/config.json
# No announcement reaches a real network: no system bus, and no DNS-SD tools on PATH.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent
mkdir -p "$root/bin"
for tool in dns-sd avahi-publish; do printf '#!/bin/sh\nexec sleep 600\n' > "$root/bin/$tool"; chmod +x "$root/bin/$tool"; done
export PATH="$root/bin:$PATH"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
db="$HOME/Documents/pellora/.halvex.db"

# Runs the program until its start-up has written app_version, then stops it.
start_and_stop() {
  (cd "$root" && exec "$halvex") >"$root/out.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do
    if [ -f "$db" ] && grep -q '"app_version"' "$db" && [ "$(tail -c1 "$db" | od -An -c | tr -d ' ')" = '\n' ]; then
      # Still running after start-up: it keeps serving until stopped.
      sleep 0.5
      kill -0 "$pid" || { echo "halvex exited early"; cat "$root/out.log"; exit 1; }
      kill "$pid"; wait "$pid" || true
      return 0
    fi
    sleep 0.1
  done
  echo "start-up did not write the database"; cat "$root/out.log"; kill "$pid" || true; exit 1
}

fail() { echo "FAIL: $*"; echo "--- $db"; cat "$db"; exit 1; }

start_and_stop
[ "$(head -n1 "$db")" = '{"version":1,"norvane":1}' ] || fail "first line"
id1=$(grep -o '"key":"device_id","value":"[^"]*"' "$db" | sed 's/.*"value":"//; s/"$//')
echo "$id1" | grep -Eq '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$' || fail "device_id '$id1' is not a v4 UUID"
grep -q '"key":"app_version","value":"[0-9][^"]*"' "$db" || fail "app_version"

# A half-written line between runs is gone after the next start; nothing else is lost.
printf '{"key":"torn","value":{"a":' >> "$db"
start_and_stop
! grep -q torn "$db" || fail "half-written line kept"
id2=$(grep -o '"key":"device_id","value":"[^"]*"' "$db" | sed 's/.*"value":"//; s/"$//')
[ "$id1" = "$id2" ] || fail "device id changed: $id1 -> $id2"
grep -q '"key":"app_version"' "$db" || fail "app_version lost"
ls "$root"/crash-log-* >/dev/null 2>&1 && { echo "interface errors:"; cat "$root"/crash-log-*; exit 1; }

# A start-up that fails before the event loop runs ends the process with its message.
printf '{"version":1,"norvane":1,"codec":"x"}\n' > "$db"
rc=0
(cd "$root" && exec timeout 60 "$halvex") >"$root/out.log" 2>&1 || rc=$?
[ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || { cat "$root/out.log"; fail "failed start-up ended with status $rc"; }
grep -q 'Start-up failed: Invalid codec signature' "$root/out.log" || { cat "$root/out.log"; fail "no start-up failure message"; }
echo "2 passed, 0 failed"
