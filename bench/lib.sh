# Shared by the benchmark scripts that start headless programs and load them with wrk: a scratch
# folder and the programs started in it (ended and removed on exit), ports, and an A/B comparison.
# Sourced; sets WORK and PIDS.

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

# notify_scripts PAUSE_MS: $WORK/notify.lua posts a stop event flat out; $WORK/paced.lua the same
# with each connection pausing PAUSE_MS between requests.
notify_scripts() {
  cat > "$WORK/notify.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event_name":"stop","project":"bench","message":"Done: all tests pass"}'
wrk.headers["Content-Type"] = "application/json"
LUA
  { cat "$WORK/notify.lua"; echo "function delay() return $1 end"; } > "$WORK/paced.lua"
}

# Processor time of a process (all its threads) and of its child processes (nginx's workers), in
# clock ticks.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# measure PORT PID SCRIPT -> "rps p50_ms p99_ms cpu_us_per_request": wrk at 10 connections for
# $DURATION seconds; the program's processor time per request is the figure that other load on the
# machine disturbs least.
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

# ab_rounds TITLE SCRIPT COLUMN A PORT_A PID_A B PORT_B PID_B: $ROUNDS alternating runs of the two
# programs, each run's figures and each side's medians.
ab_rounds() {
  local title=$1 script=$2 column=$3 r side port pid rps p50 p99 cpu
  local -A ports=([$4]=$5 [$7]=$8) pids=([$4]=$6 [$7]=$9)
  local sides=("$4" "$7")
  echo "$title"
  printf '%-6s %5s %10s %8s %8s %8s\n' "$column" round "req/s" "p50 ms" "p99 ms" "cpu us"
  for side in "${sides[@]}"; do : > "$WORK/$side.txt"; done
  for r in $(seq "$ROUNDS"); do
    for side in "${sides[@]}"; do
      port=${ports[$side]} pid=${pids[$side]}
      read -r rps p50 p99 cpu < <(measure "$port" "$pid" "$script")
      echo "$rps $p50 $p99 $cpu" >> "$WORK/$side.txt"
      printf '%-6s %5d %10s %8s %8s %8s\n' "$side" "$r" "$rps" "$p50" "$p99" "$cpu"
    done
  done
  for side in "${sides[@]}"; do
    printf '%-6s %5s %10s %8s %8s %8s\n' "$side" median "$(cut -d' ' -f1 "$WORK/$side.txt" | median)" \
      "$(cut -d' ' -f2 "$WORK/$side.txt" | median)" "$(cut -d' ' -f3 "$WORK/$side.txt" | median)" \
      "$(cut -d' ' -f4 "$WORK/$side.txt" | median)"
  done
}
