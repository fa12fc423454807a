#!/usr/bin/env bash
# What the activity record costs a hook, and what it takes on disk and in memory.
# Builds nothing: runs build/zentrill (or $ZT_EXE).
#   bench/activity.sh [seconds per run, default 5] [rounds, default 3]
# 1. POST /notify with wrk at 10 connections against two programs started alike, one with the
#    record on and one with it off (its state folder cannot be made), in alternating runs: requests/s,
#    p50 and p99, the program's processor time per request, per run and the median of each side.
# 2. 100 000 events posted to a fresh program (four keep-alive connections), then, once the last one
#    is committed: the record's files (database and write-ahead log) and the program's resident
#    memory before and after; with the default bounds (10 000 events kept) and with room for all.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-5}"
ROUNDS="${2:-3}"
EXE="${ZT_EXE:-$PWD/build/zentrill}"
[ -x "$EXE" ] || { echo "missing $EXE: build it first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk (scripts/bootstrap --test)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/zentrill-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_health() {
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}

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

cat > "$WORK/notify.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event_name":"stop","project":"bench","message":"Done: all tests pass"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Processor time of a process, all its threads, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# wrk PORT PID -> "rps p50_ms p99_ms cpu_us_per_request": the program's processor time per request
# (the writer's included) is the figure that other load on the machine disturbs least.
measure() {
  local t0 t1 out
  t0=$(cpu_ticks "$2")
  out=$(wrk -t2 -c10 -d"${DURATION}s" --latency -s "$WORK/notify.lua" "http://127.0.0.1:$1/notify")
  t1=$(cpu_ticks "$2")
  awk -v ticks=$((t1 - t0)) -v tick_us="$TICK_US" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 } / requests in / { n = $1 }
    /Non-2xx/ { print "warning: " $NF " non-2xx answers" > "/dev/stderr" }
    END { printf "%.0f %.3f %.3f %.1f\n", rps, p50, p99, (n > 0 ? ticks * tick_us / n : 0) }' <<<"$out"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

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

printf '%-6s %5s %10s %8s %8s %8s\n' record round "req/s" "p50 ms" "p99 ms" "cpu us"
: > "$WORK/on.txt"; : > "$WORK/off.txt"
for r in $(seq "$ROUNDS"); do
  for side in on off; do
    port=$ON_PORT pid=$ON_PID
    [ "$side" = off ] && port=$OFF_PORT pid=$OFF_PID
    read -r rps p50 p99 cpu < <(measure "$port" "$pid")
    echo "$rps $p50 $p99 $cpu" >> "$WORK/$side.txt"
    printf '%-6s %5d %10s %8s %8s %8s\n' "$side" "$r" "$rps" "$p50" "$p99" "$cpu"
  done
done
for side in on off; do
  printf '%-6s %5s %10s %8s %8s %8s\n' "$side" median "$(cut -d' ' -f1 "$WORK/$side.txt" | median)" \
    "$(cut -d' ' -f2 "$WORK/$side.txt" | median)" "$(cut -d' ' -f3 "$WORK/$side.txt" | median)" \
    "$(cut -d' ' -f4 "$WORK/$side.txt" | median)"
done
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
