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

# One line per thread of the process: its id, voluntary and involuntary switches so far.
switches() {
  local d
  for d in /proc/"$PID"/task/*; do
    awk -v tid="${d##*/}" '$1 == "voluntary_ctxt_switches:" { v = $2 } $1 == "nonvoluntary_ctxt_switches:" { n = $2 }
                           END { if (v != "") print tid, v, n }' "$d/status" 2>/dev/null || true
  done
}
s0=$(switches)
threads=$(ls /proc/"$PID"/task | wc -l)
sleep "$SECONDS_IDLE"
s1=$(switches)
# Per thread, as bench/idle.py counts: a thread that ended meanwhile takes its count with it, so
# totals cannot be subtracted. Threads of the second sample count, from zero when they are new.
read -r voluntary involuntary ended started < <(awk '
  NR == FNR { v[$1] = $2; n[$1] = $3; next }
  { if ($1 in v) { dv += $2 - v[$1]; dn += $3 - n[$1] } else { dv += $2; dn += $3; new++ } seen[$1] = 1 }
  END { for (t in v) if (!(t in seen)) gone++; print dv + 0, dn + 0, gone + 0, new + 0 }' <(echo "$s0") <(echo "$s1"))
echo "zentrill -no-tray idle ${SECONDS_IDLE}s, $threads threads: $voluntary voluntary, $involuntary involuntary context switches" \
  "($ended threads ended and $started started meanwhile)"
