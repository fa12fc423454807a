#!/usr/bin/env bash
# What forwarding costs a hook when its target is slow.
# Builds nothing: runs build/zentrill (or $ZT_EXE).
#   bench/forward.sh [seconds per run, default 5] [rounds, default 3] [pause ms, default 2]
# POST /notify with wrk at 10 connections against two programs started alike (headless, sounds,
# notifications and the record as they come, no desktop session, so "away"), one forwarding every
# event to a webhook on loopback that answers each request after 2 s, one with no target, in
# alternating runs: requests/s, p50 and p99, the program's processor time per request, per run and
# the median of each side. Flat out (the target's queue fills at once and the rest is dropped, each
# drop logged once a run of them) and paced (each connection pauses between requests).
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-5}"
ROUNDS="${2:-3}"
PAUSE_MS="${3:-2}"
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

# The slow target: every POST answered after 2 s; counts what it received.
SLOW_PORT=$(free_port)
cat > "$WORK/slow.py" <<'PY'
import http.server, sys, time
count = 0
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global count
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        time.sleep(2)
        count += 1
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
        with open(sys.argv[2], "w") as f: f.write(str(count))
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
/usr/bin/python3 "$WORK/slow.py" "$SLOW_PORT" "$WORK/slow.count" &
PIDS+=("$!")

# start NAME TARGETS_JSON: a headless program; sets PORT and PID.
start() {
  local name=$1 targets=$2
  PORT=$(free_port)
  mkdir -p "$WORK/$name/home" "$WORK/$name/run" "$WORK/$name/state"
  cat > "$WORK/$name/config.json" <<JSON
{"port": $PORT, "soundsEnabled": false, "notificationsEnabled": false,
 "whitelistEnabled": true, "whitelistIPs": ["127.0.0.1", "::1"],
 "activePackId": "bench", "soundPacks": [{"id": "bench", "name": "Default", "mappings": []}],
 "authToken": "", "forwarding": {"when": "away", "targets": $targets}}
JSON
  HOME="$WORK/$name/home" XDG_STATE_HOME="$WORK/$name/state" XDG_RUNTIME_DIR="$WORK/$name/run" \
    DBUS_SESSION_BUS_ADDRESS=disabled: DBUS_SYSTEM_BUS_ADDRESS=disabled: \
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
{ cat "$WORK/notify.lua"; echo "function delay() return $PAUSE_MS end"; } > "$WORK/paced.lua"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))

measure() {
  local t0 t1 out
  t0=$(cpu_ticks "$2")
  out=$(wrk -t2 -c10 -d"${DURATION}s" --latency -s "$3" "http://127.0.0.1:$1/notify")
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

start slow "[{\"id\":\"s\",\"name\":\"slow\",\"kind\":\"webhook\",\"url\":\"http://127.0.0.1:$SLOW_PORT/in\",\"events\":[\"stop\"]}]"
SLOW_SIDE_PORT=$PORT
SLOW_SIDE_PID=$PID
start none "[]"
NONE_PORT=$PORT
NONE_PID=$PID

rounds() {
  echo "$1"
  printf '%-6s %5s %10s %8s %8s %8s\n' target round "req/s" "p50 ms" "p99 ms" "cpu us"
  : > "$WORK/slow.txt"; : > "$WORK/none.txt"
  for r in $(seq "$ROUNDS"); do
    for side in slow none; do
      port=$SLOW_SIDE_PORT pid=$SLOW_SIDE_PID
      [ "$side" = none ] && port=$NONE_PORT pid=$NONE_PID
      read -r rps p50 p99 cpu < <(measure "$port" "$pid" "$2")
      echo "$rps $p50 $p99 $cpu" >> "$WORK/$side.txt"
      printf '%-6s %5d %10s %8s %8s %8s\n' "$side" "$r" "$rps" "$p50" "$p99" "$cpu"
    done
  done
  for side in slow none; do
    printf '%-6s %5s %10s %8s %8s %8s\n' "$side" median "$(cut -d' ' -f1 "$WORK/$side.txt" | median)" \
      "$(cut -d' ' -f2 "$WORK/$side.txt" | median)" "$(cut -d' ' -f3 "$WORK/$side.txt" | median)" \
      "$(cut -d' ' -f4 "$WORK/$side.txt" | median)"
  done
}
rounds "flat out" "$WORK/notify.lua"
rounds "paced: each connection pauses ${PAUSE_MS} ms between requests" "$WORK/paced.lua"
echo "the slow target received $(cat "$WORK/slow.count" 2>/dev/null || echo 0) events (one per 2 s at most);" \
  "dropped-queue warnings logged: $(grep -c 'dropping new ones' "$WORK/slow/log" || true)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
