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

source bench/lib.sh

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

notify_scripts "$PAUSE_MS"

echo "zentrill $("$EXE" -version | cut -d' ' -f2), $(nproc) cores, ${DURATION}s per run, $ROUNDS rounds"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

start slow "[{\"id\":\"s\",\"name\":\"slow\",\"kind\":\"webhook\",\"url\":\"http://127.0.0.1:$SLOW_PORT/in\",\"events\":[\"stop\"]}]"
SLOW_SIDE_PORT=$PORT
SLOW_SIDE_PID=$PID
start none "[]"
NONE_PORT=$PORT
NONE_PID=$PID

ab_rounds "flat out" "$WORK/notify.lua" target slow "$SLOW_SIDE_PORT" "$SLOW_SIDE_PID" none "$NONE_PORT" "$NONE_PID"
ab_rounds "paced: each connection pauses ${PAUSE_MS} ms between requests" "$WORK/paced.lua" \
  target slow "$SLOW_SIDE_PORT" "$SLOW_SIDE_PID" none "$NONE_PORT" "$NONE_PID"
echo "the slow target received $(cat "$WORK/slow.count" 2>/dev/null || echo 0) events (one per 2 s at most);" \
  "dropped-queue warnings logged: $(grep -c 'dropping new ones' "$WORK/slow/log" || true)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
