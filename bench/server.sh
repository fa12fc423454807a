#!/usr/bin/env bash
# Throughput and latency of the notification server, next to nginx answering the same /health.
# Builds nothing: runs build/zentrill (scripts/build, or cmake --build build --target zentrill).
#   bench/server.sh [seconds per run, default 5]
# Prints one row per endpoint and connection count: requests/s, p50 and p99 latency, processor
# time per request (user + system, of the server's processes: on a busy machine the figure that
# other load disturbs least), and for /health the ratio of our requests/s to nginx's.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-5}"
EXE="${ZT_EXE:-$PWD/build/zentrill}"
[ -x "$EXE" ] || { echo "missing $EXE: build it first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/bootstrap --test)" >&2; exit 1; }

source bench/lib.sh

# Our server: scratch HOME and configuration, sounds and notifications off.
ZT_PORT=$(free_port)
mkdir -p "$WORK/home"
cat > "$WORK/config.json" <<JSON
{"port": $ZT_PORT, "soundsEnabled": false, "notificationsEnabled": false,
 "whitelistEnabled": true, "whitelistIPs": ["127.0.0.1", "::1"],
 "activePackId": "bench", "soundPacks": [{"id": "bench", "name": "Default", "mappings": []}],
 "fileAccessEnabled": true, "allowedExtensions": ["txt"], "allowedFolders": ["~/Documents"],
 "authToken": "", "localhostOnly": false, "projectSettings": []}
JSON
HOME="$WORK/home" "$EXE" -no-tray -port "$ZT_PORT" -config "$WORK/config.json" 2>"$WORK/zentrill.log" &
ZT_PID=$!
PIDS+=("$ZT_PID")
wait_health "$ZT_PORT"

# nginx with the same answer for /health, as many workers as there are cores.
NG_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NG_PORT;
    location = /health { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_health "$NG_PORT"

cat > "$WORK/notify.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event_name":"stop","project":"bench","message":"Done"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# measure_url URL CONNECTIONS SERVER_PID [SCRIPT] -> "rps p50_ms p99_ms cpu_us_per_request"
measure_url() {
  local url=$1 conns=$2 pid=$3 script=${4:-} threads=$(( $2 < 2 ? $2 : 2 ))
  local args=(-t"$threads" -c"$conns" -d"${DURATION}s" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  local t0 t1 out
  t0=$(cpu_ticks "$pid")
  out=$(wrk "${args[@]}" "$url")
  t1=$(cpu_ticks "$pid")
  awk -v ticks=$((t1 - t0)) -v tick_us="$TICK_US" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    /Non-2xx/ { bad = $NF }
    END { if (bad) print "warning: " bad " non-2xx answers" > "/dev/stderr"
          printf "%.0f %.3f %.3f %.1f\n", rps, p50, p99, (n > 0 ? ticks * tick_us / n : 0) }' <<<"$out"
}

echo "zentrill $("$EXE" -version | cut -d' ' -f2), nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), $(nproc) cores, ${DURATION}s per run"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %5s %10s %8s %8s %8s %12s %9s %7s\n' endpoint conns "req/s" "p50 ms" "p99 ms" "cpu us" "nginx req/s" "nginx us" "ratio"
for c in 1 10 100; do
  read -r rps p50 p99 cpu < <(measure_url "http://127.0.0.1:$ZT_PORT/health" "$c" "$ZT_PID")
  read -r nrps np50 np99 ncpu < <(measure_url "http://127.0.0.1:$NG_PORT/health" "$c" "$NGINX_PID")
  ratio=$(awk -v a="$rps" -v b="$nrps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-12s %5d %10s %8s %8s %8s %12s %9s %7s\n' "GET /health" "$c" "$rps" "$p50" "$p99" "$cpu" "$nrps" "$ncpu" "$ratio"
done
for c in 1 10 100; do
  read -r rps p50 p99 cpu < <(measure_url "http://127.0.0.1:$ZT_PORT/notify" "$c" "$ZT_PID" "$WORK/notify.lua")
  printf '%-12s %5d %10s %8s %8s %8s %12s %9s %7s\n' "POST /notify" "$c" "$rps" "$p50" "$p99" "$cpu" "-" "-" "-"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
