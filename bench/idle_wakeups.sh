#!/usr/bin/env bash
# How often the headless program wakes while nothing happens: context switches of all its threads
# over an idle stretch, after a /health and a /notify request have come and gone (so the worker
# threads exist too).
#   bench/idle_wakeups.sh [idle seconds, default 10]
# Runs build/zentrill (or $ZT_EXE). Prints voluntary and involuntary switches over the stretch.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_IDLE="${1:-10}"
EXE="${ZT_EXE:-$PWD/build/zentrill}"
[ -x "$EXE" ] || { echo "missing $EXE: build it first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/zentrill-idle-XXXXXX)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$WORK/home"
cat > "$WORK/config.json" <<JSON
{"port": $PORT, "soundsEnabled": false, "notificationsEnabled": false,
 "activePackId": "idle", "soundPacks": [{"id": "idle", "name": "Default", "mappings": []}]}
JSON
HOME="$WORK/home" "$EXE" -no-tray -port "$PORT" -config "$WORK/config.json" 2>"$WORK/zentrill.log" &
PID=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$PORT/health" >/dev/null || { echo "nothing answers on port $PORT" >&2; exit 1; }
curl -sf -X POST -d '{"event_name":"stop","project":"idle"}' "http://127.0.0.1:$PORT/notify" >/dev/null
sleep 2  # the connection's close and linger are over

# Sum of one field over every thread of the process.
switches() {
  local field=$1 sum=0 v
  for f in /proc/"$PID"/task/*/status; do
    v=$(awk -v k="$field:" '$1 == k { print $2 }' "$f" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
v0=$(switches voluntary_ctxt_switches); n0=$(switches nonvoluntary_ctxt_switches)
threads=$(ls /proc/"$PID"/task | wc -l)
sleep "$SECONDS_IDLE"
v1=$(switches voluntary_ctxt_switches); n1=$(switches nonvoluntary_ctxt_switches)
echo "zentrill -no-tray idle ${SECONDS_IDLE}s, $threads threads: $((v1 - v0)) voluntary, $((n1 - n0)) involuntary context switches"
