#!/usr/bin/env bash
# What the activity record costs a hook, and what it takes on disk and in memory.
# Builds nothing: runs build/zentrill (or $ZT_EXE).
#   bench/activity.sh [seconds per run, default 5] [rounds, default 3] [pause ms, default 2]
# 1. POST /notify with wrk at 10 connections against two programs started alike, one with the
#    record on and one with it off (its state folder cannot be made), in alternating runs: requests/s,
#    p50 and p99, the program's processor time per request, per run and the median of each side.
#    Twice: flat out (wrk saturates both cores, so p99 is mostly the wait for a core), and paced (each
#    connection pauses between requests: thousands of events a second, far above any real use, with
#    a core to spare).
# 2. 100 000 events posted to a fresh program (four keep-alive connections), then, once the last one
#    is committed: the record's files (database and write-ahead log) and the program's resident
#    memory before and after; with the default bounds (10 000 events kept) and with room for all.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-5}"
ROUNDS="${2:-3}"
PAUSE_MS="${3:-2}"
EXE="${ZT_EXE:-$PWD/build/zentrill}"
[ -x "$EXE" ] || { echo "missing $EXE: build it first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk (scripts/bootstrap --test)" >&2; exit 1; }

source bench/lib.sh

# start NAME STATE_HOME MAX_EVENTS: a headless program with sounds and notifications off; sets PORT
# and PID.
start() {
  local name=$1 state=$2 max=$3
  PORT=$(free_port)
  mkdir -p "$WORK/$name/home" "$WORK/$name/run"
  cat > "$WORK/$name/config.json" <<JSON
{"port": $PORT, "soundsEnabled": false, "notificationsEnabled": false,
 "whitelistEnabled": true, "whitelistIPs": ["127.0.0.1", "::1"],
 "activePackId": "bench", "soundPacks": [{"id": "bench", "name": "Default", "mappings": []}],
 "authToken": "", "historyMaxEvents": $max}
JSON
  HOME="$WORK/$name/home" XDG_STATE_HOME="$state" XDG_RUNTIME_DIR="$WORK/$name/run" DBUS_SESSION_BUS_ADDRESS=disabled: \
    "$EXE" -no-tray -config "$WORK/$name/config.json" 2>"$WORK/$name/log" &
  PID=$!
  PIDS+=("$PID")
  wait_health "$PORT"
}

notify_scripts "$PAUSE_MS"

echo "zentrill $("$EXE" -version | cut -d' ' -f2), $(nproc) cores, ${DURATION}s per run, $ROUNDS rounds"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

start on "$WORK/on/state" 10000
ON_PORT=$PORT
ON_PID=$PID
touch "$WORK/off-state"  # a file where the state folder belongs: the record is off
start off "$WORK/off-state" 10000
OFF_PORT=$PORT
OFF_PID=$PID
grep -q "the activity record is off" "$WORK/off/log" || { echo "the record did not go off" >&2; exit 1; }

ab_rounds "flat out" "$WORK/notify.lua" record on "$ON_PORT" "$ON_PID" off "$OFF_PORT" "$OFF_PID"
ab_rounds "paced: each connection pauses ${PAUSE_MS} ms between requests" "$WORK/paced.lua" \
  record on "$ON_PORT" "$ON_PID" off "$OFF_PORT" "$OFF_PID"
stored=$(/usr/bin/python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from events").fetchone()[0])' \
  "$WORK/on/state/zentrill/activity.db")
echo "record on: $stored events kept after the runs (bound 10000)"

# post N PORT: N events over four keep-alive connections.
post() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import http.client, sys, threading
n, port = int(sys.argv[1]), int(sys.argv[2])
def worker(count, k):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(count):
        body = '{"event_name":"%s","project":"p%d","message":"event %d"}' % ("stop" if i % 2 else "start", i % 7, i)
        c.request("POST", "/notify", body, {"Content-Type": "application/json"})
        r = c.getresponse(); r.read()
        if r.status != 200: raise SystemExit("status %d" % r.status)
threads = [threading.Thread(target=worker, args=(n // 4, k)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
PY
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# committed DB: the highest id written so far.
committed() { /usr/bin/python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select coalesce(max(id),0) from events").fetchone()[0])' "$1"; }

printf '\n%-22s %9s %9s %10s %10s %9s\n' "100 000 events" "kept" "db KiB" "wal KiB" "RSS before" "RSS after"
for max in 10000 100000; do
  name="size-$max"
  start "$name" "$WORK/$name/state" "$max"
  before=$(rss_kib "$PID")
  t0=$(date +%s.%N)
  post 100000 "$PORT"
  db="$WORK/$name/state/zentrill/activity.db"
  for _ in $(seq 600); do [ "$(committed "$db")" -ge 100000 ] && break; sleep 0.1; done
  t1=$(date +%s.%N)
  kept=$(/usr/bin/python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from events").fetchone()[0])' "$db")
  printf '%-22s %9s %9s %10s %10s %9s   (%.1f s to post and commit)\n' "historyMaxEvents $max" "$kept" \
    $(( $(stat -c %s "$db") / 1024 )) $(( $(stat -c %s "$db-wal" 2>/dev/null || echo 0) / 1024 )) \
    "${before} KiB" "$(rss_kib "$PID") KiB" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
