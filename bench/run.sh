#!/usr/bin/env bash
# `make bench`: builds the service and the measuring tools, runs every
# benchmark side by side with its comparator, prints the table of figures and
# ratios, and writes it into bench/README.md with the charts beside it.
#
#   bash bench/run.sh [build-dir] [--full]
#
# Quick mode (the default of `make bench`) keeps every benchmark but shortens
# the long windows: fan-out windows of 5 s, idle windows of 12 s, 5 clock
# rounds of 10 s and a 30-s drift round. --full (or BENCH_FULL=1) uses the
# full lengths: idle windows of 60 s, 20 clock rounds of
# 10 s and a 3-minute drift round (about 25 minutes in all).
#
# Every figure alternates Tavrin and its comparator over ROUNDS rounds (5) and
# reports medians. Servers run pinned to SERVER_CPUS (two CPUs, to approximate
# the 2-core target machine), load generators to GEN_CPUS, with taskset.
# All traffic goes to 127.0.0.1; every run is bounded and stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. "$ROOT/bench/nginx_conf.sh"

BUILD=build
FULL=${BENCH_FULL:-0}
for a in "$@"; do
  case "$a" in
    --full) FULL=1 ;;
    --quick) FULL=0 ;;
    -*) echo "bench: unknown option $a" >&2; exit 2 ;;
    *) BUILD=$a ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

ROUNDS=${BENCH_ROUNDS:-5}
SERVER_CPUS=${SERVER_CPUS:-2,3}
GEN_CPUS=${GEN_CPUS:-6-7}
GEN_THREADS=${GEN_THREADS:-2}
FAN_S=${FAN_S:-5}
FAN_WARMUP=${FAN_WARMUP:-1.5}
ACTIONS=${ACTIONS:-200}
HTTP_S=${HTTP_S:-5}
if [ "$FULL" = 1 ]; then
  IDLE_S=${IDLE_S:-60}; CLOCK_ROUNDS=${CLOCK_ROUNDS:-20}; CLOCK_LONG_S=${CLOCK_LONG_S:-180}
else
  IDLE_S=${IDLE_S:-12}; CLOCK_ROUNDS=${CLOCK_ROUNDS:-5}; CLOCK_LONG_S=${CLOCK_LONG_S:-30}
fi

# --- build -------------------------------------------------------------------
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" $(command -v ninja >/dev/null && echo -G Ninja) -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD" --target tavrin tavrin_resources ws_fanout tsend startup idle_footprint
cmake --build "$BUILD" --target snapshot_bench 2>/dev/null || true
BIN=$BUILD/tavrin
T=$BUILD/bench
for tool in ws_fanout tsend startup idle_footprint; do
  [ -x "$T/$tool" ] || { echo "bench: $T/$tool not built" >&2; exit 1; }
done
for cmd in wrk node gnuplot python3 curl taskset; do
  command -v "$cmd" >/dev/null || { echo "bench: $cmd missing (scripts/install-deps)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "bench: nginx missing (scripts/install-deps)" >&2; exit 1; }
[ -d "$ROOT/tests/e2e/node_modules/ws" ] || { echo "bench: tests/e2e/node_modules missing (scripts/install-deps)" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n 4096 2>/dev/null || true

OUT=$ROOT/bench/out
mkdir -p "$OUT"
RAW=$OUT/raw.tsv
LOG=$OUT/run.log
: >"$RAW"
: >"$LOG"
mkdir -p "$OUT/latency"
rm -f "$OUT"/latency/*.txt

work=$(mktemp -d /tmp/tavrin-bench-XXXXXX)
chmod 755 "$work"
SERVER_PID=
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

log() { echo "$*" | tee -a "$LOG" >&2; }
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RAW"; }  # measure system round value
field() { sed -n "s/.*\\b$1=\\([-0-9.]*\\).*/\\1/p" | head -1; }

first_cpu() { echo "$1" | sed 's/[-,].*//'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_http() {  # url [tries of 20 ms]
  for _ in $(seq 1 "${2:-400}"); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "bench: $1 does not answer" >&2
  return 1
}
stop_server() {
  if [ -n "${SERVER_PID:-}" ]; then
    kill -INT "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.02; done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}

# Starts the service in browser mode (no window), pinned; sets PORT, SERVER_PID.
start_tavrin() {
  PORT=$(free_port)
  local data=$work/data-$PORT
  mkdir -p "$data"
  env -u DISPLAY -u WAYLAND_DISPLAY TAVRIN_PORT=$PORT TAVRIN_DATA_DIR=$data TAVRIN_HEADLESS=1 \
    taskset -c "$SERVER_CPUS" "$BIN" >"$work/tavrin-$PORT.log" 2>&1 &
  SERVER_PID=$!
  wait_http "http://127.0.0.1:$PORT/api/ping"
  # The launcher probes "/" and prints the address once the service answers;
  # wait for that so its probing is over before anything is measured.
  for _ in $(seq 1 250); do grep -q "Serveur" "$work/tavrin-$PORT.log" 2>/dev/null && break; sleep 0.02; done
}
# The Node `ws` peer on the snapshot template, pinned; sets PORT, SERVER_PID.
start_peer() {
  PORT=$(free_port)
  taskset -c "$SERVER_CPUS" node "$ROOT/bench/peers/ws_peer.mjs" --port "$PORT" --template "$TEMPLATE" \
    >"$work/peer-$PORT.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 250); do grep -q listening "$work/peer-$PORT.log" 2>/dev/null && break; sleep 0.02; done
}
start_system() { if [ "$1" = tavrin ]; then start_tavrin; else start_peer; fi; }
order() {  # round -> the two systems, first one alternating
  if [ $(($1 % 2)) -eq 1 ]; then echo "$2 $3"; else echo "$3 $2"; fi
}

log "# Tavrin benchmarks $(date -u +%FT%TZ): $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
log "# servers on CPUs $SERVER_CPUS, generators on CPUs $GEN_CPUS, $ROUNDS rounds, mode $([ "$FULL" = 1 ] && echo full || echo quick)"

# --- snapshot template ---------------------------------------------------------
# The peer broadcasts, and t_send writes, the very bytes the service publishes:
# one compact snapshot taken from a running service.
start_tavrin
TEMPLATE=$OUT/snapshot.json
node "$ROOT/bench/peers/ws_peer.mjs" --template-from "ws://127.0.0.1:$PORT/ws" --dump "$TEMPLATE"
stop_server
log "snapshot template: $(wc -c <"$TEMPLATE") bytes"

# --- 0. micro-benchmarks of the engine -----------------------------------------
if [ -x "$T/snapshot_bench" ]; then
  taskset -c "$(first_cpu "$SERVER_CPUS")" "$T/snapshot_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    >"$OUT/snapshot_bench.txt" 2>&1 || true
fi

# --- 1. t_send: the syscall floor ------------------------------------------------
for r in $(seq 1 "$ROUNDS"); do
  for n in 100 1000; do
    out=$(taskset -c "$SERVER_CPUS" "$T/tsend" --frame-file "$TEMPLATE" --clients "$n" --passes 60 \
      --send-cpu "$(first_cpu "$SERVER_CPUS")" --drain-cpu "$(first_cpu "$GEN_CPUS")")
    echo "$out" >>"$LOG"
    record "tsend_cpu_ns_$n" floor "$r" "$(echo "$out" | grep tsend_cpu_ns | field median)"
  done
done

# The floor under idle CPU on this machine: a 30-Hz timed wake-up that signals
# one other thread, doing nothing else.
for r in $(seq 1 "$ROUNDS"); do
  out=$("$T/tsend" --wake-floor --passes 150 --send-cpu "$(first_cpu "$SERVER_CPUS")" \
    --drain-cpu "$(echo "$SERVER_CPUS" | sed 's/.*[-,]//')")
  echo "$out" >>"$LOG"
  record wake_floor_cpu floor "$r" "$(echo "$out" | grep cpu_pct | field cpu_pct)"
  record wake_floor_us floor "$r" "$(echo "$out" | grep cpu_pct | field waker_us_per_wake)"
done

# --- 2. fan-out, Tavrin against the Node ws peer -----------------------------------
fanout() {  # system clients round [stalled [tag]]
  local sys=$1 n=$2 r=$3 stalled=${4:-0} tag=${5:-$1} out
  local lat=()
  [ "$LATENCY_DUMP" = 1 ] && lat=(--latency-file "$OUT/latency/${sys}-${n}-s${stalled}-r${r}.txt")
  start_system "$sys"
  out=$(taskset -c "$GEN_CPUS" "$T/ws_fanout" --port "$PORT" --pid "$SERVER_PID" --clients "$n" \
    --seconds "$FAN_S" --warmup "$FAN_WARMUP" --stalled "$stalled" --start --threads "$GEN_THREADS" "${lat[@]}" 2>&1) || true
  stop_server
  { echo "## fanout $sys N=$n stalled=$stalled round $r"; echo "$out"; } >>"$LOG"
  record "fan_share_min_$n" "$tag" "$r" "$(echo "$out" | grep share_per_client | field min)"
  record "fan_share_mean_$n" "$tag" "$r" "$(echo "$out" | grep share_per_client | field mean)"
  record "fan_p50_$n" "$tag" "$r" "$(echo "$out" | grep latency_ms | field p50)"
  record "fan_p99_$n" "$tag" "$r" "$(echo "$out" | grep latency_ms | field p99)"
  record "fan_cpu_$n" "$tag" "$r" "$(echo "$out" | grep 'service cpu' | sed -n 's/.*cpu=\([0-9.]*\)%.*/\1/p')"
  record "fan_rss_kb_$n" "$tag" "$r" "$(echo "$out" | grep 'service cpu' | field rss)"
  record "fan_frames_per_s_$n" "$tag" "$r" "$(echo "$out" | grep frames_delivered | sed -n 's/.*frames_delivered=[0-9]* (\([0-9.]*\)\/s.*/\1/p')"
}
# The per-sample latency dump for the CDF, when the generator offers it.
LATENCY_DUMP=0
"$T/ws_fanout" --help 2>&1 | grep -q -- --latency-file && LATENCY_DUMP=1
for r in $(seq 1 "$ROUNDS"); do
  for n in 100 1000; do
    for sys in $(order "$r" tavrin peer); do fanout "$sys" "$n" "$r"; done
  done
  log "fan-out round $r done"
done

# --- 3. isolation: one stalled client among N = 100 ---------------------------------
for r in $(seq 1 "$ROUNDS"); do
  for stalled in $(order "$r" 0 1); do
    if [ "$stalled" = 1 ]; then fanout tavrin 100 "$r" 1 tavrin_stalled; else fanout tavrin 100 "$r" 0 tavrin_iso; fi
  done
done
log "isolation done"

# --- 4. action to all screens (N = 100, $ACTIONS actions) --------------------------
if "$T/ws_fanout" --help 2>&1 | grep -q -- --actions; then
  for r in $(seq 1 "$ROUNDS"); do
    for sys in $(order "$r" tavrin peer); do
      start_system "$sys"
      out=$(taskset -c "$GEN_CPUS" "$T/ws_fanout" --port "$PORT" --pid "$SERVER_PID" --clients 100 \
        --threads "$GEN_THREADS" --warmup 1 --actions "$((ACTIONS / ROUNDS))" 2>&1) || true
      stop_server
      { echo "## action $sys round $r"; echo "$out"; } >>"$LOG"
      record action_p50 "$sys" "$r" "$(echo "$out" | grep action_to_all_ms | field p50)"
      record action_p99 "$sys" "$r" "$(echo "$out" | grep action_to_all_ms | field p99)"
    done
  done
  log "action to all screens done"
fi

# --- 5. clock accuracy (absolute: the deadline is the reference) ----------------------
start_tavrin
out=$(taskset -c "$GEN_CPUS" node "$ROOT/bench/clock_accuracy.mjs" --port "$PORT" --rounds "$CLOCK_ROUNDS" \
  --round-s 10 --long-s "$CLOCK_LONG_S" 2>&1) || true
stop_server
{ echo "## clock accuracy"; echo "$out"; } >>"$LOG"
record clock_pub_p50 tavrin 1 "$(echo "$out" | grep end_published_late_ms | field p50)"
record clock_pub_p99 tavrin 1 "$(echo "$out" | grep end_published_late_ms | field p99)"
record clock_pub_max tavrin 1 "$(echo "$out" | grep end_published_late_ms | field max)"
record clock_recv_p99 tavrin 1 "$(echo "$out" | grep end_received_late_ms | field p99)"
record clock_drift_ms tavrin 1 "$(echo "$out" | grep long_round_s | field drift_ms)"
record clock_long_s tavrin 1 "$CLOCK_LONG_S"
record clock_rounds tavrin 1 "$CLOCK_ROUNDS"
log "clock accuracy done"

# --- 6. idle footprint -------------------------------------------------------------
idle() {  # system clients round
  local sys=$1 n=$2 r=$3 out gen=
  start_system "$sys"
  if [ "$n" -gt 0 ]; then
    taskset -c "$GEN_CPUS" "$T/ws_fanout" --port "$PORT" --clients "$n" --warmup 0 --threads 1 \
      --seconds "$(awk -v s="$IDLE_S" 'BEGIN{print s + 4}')" >/dev/null 2>&1 &
    gen=$!
  fi
  sleep 2
  out=$("$T/idle_footprint" --pid "$SERVER_PID" --seconds "$IDLE_S" --threads)
  [ -n "$gen" ] && { kill "$gen" 2>/dev/null || true; wait "$gen" 2>/dev/null || true; }
  stop_server
  { echo "## idle $sys clients=$n round $r"; echo "$out"; } >>"$LOG"
  record "idle_cpu_$n" "$sys" "$r" "$(echo "$out" | field cpu_pct)"
  record "idle_rss_kb_$n" "$sys" "$r" "$(echo "$out" | field rss_kb)"
  record "idle_pss_kb_$n" "$sys" "$r" "$(echo "$out" | field pss_kb)"
  record "idle_vcsw_$n" "$sys" "$r" "$(echo "$out" | field vcsw_per_s)"
}
for r in $(seq 1 "$ROUNDS"); do
  for n in 0 10; do
    for sys in $(order "$r" tavrin peer); do idle "$sys" "$n" "$r"; done
  done
  log "idle round $r done"
done
# The desktop window (web-view mode) under Xvfb: the program and its web
# processes, as one row.
if command -v xvfb-run >/dev/null && [ -f "$BUILD/libtavrin-webview.so" ]; then
  PORT=$(free_port)
  mkdir -p "$work/desk"
  xvfb-run -a -s "-screen 0 1280x800x24" env TAVRIN_PORT=$PORT TAVRIN_DATA_DIR=$work/desk \
    bash -c 'echo $$ >"$0"; exec "$1"' "$work/desk.pid" "$BIN" >"$work/desk.log" 2>&1 &
  xvfb=$!
  if wait_http "http://127.0.0.1:$PORT/api/ping" 1000; then
    sleep 5  # the window loads its page
    dpid=$(cat "$work/desk.pid")
    out=$("$T/idle_footprint" --pid "$dpid" --seconds "$IDLE_S" --tree)
    { echo "## idle desktop window"; echo "$out"; } >>"$LOG"
    record idle_cpu_desktop tavrin 1 "$(echo "$out" | field cpu_pct)"
    record idle_rss_kb_desktop tavrin 1 "$(echo "$out" | field rss_kb)"
    record idle_vcsw_desktop tavrin 1 "$(echo "$out" | field vcsw_per_s)"
    record idle_procs_desktop tavrin 1 "$(echo "$out" | field processes)"
    kill -TERM "$dpid" 2>/dev/null || true
  fi
  for _ in $(seq 1 100); do kill -0 "$xvfb" 2>/dev/null || break; sleep 0.05; done
  kill -TERM "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  log "desktop idle done"
fi

# --- 7. HTTP: wrk -t1 -c10 on keep-alive, against nginx and python's http.server ----
ROUNDS=$ROUNDS HTTP_S=$HTTP_S SERVER_CPUS=$SERVER_CPUS GEN_CPUS=$GEN_CPUS WRK_RAW=$RAW \
  bash "$ROOT/bench/wrk_http.sh" "$BUILD" | tee -a "$LOG" >&2
# The start-up comparison reuses the same nginx and python setups.
mkdir -p "$work/www" "$work/nginx"
printf '{"ok":true}' >"$work/www/ping"
chmod -R a+rX "$work/www"
log "http done"

# --- 8. start-up: process start until the first 200 ------------------------------
for r in $(seq 1 "$ROUNDS"); do
  systems="tavrin nginx python"
  [ $((r % 2)) -eq 0 ] && systems="python nginx tavrin"
  for sys in $systems; do
    p=$(free_port)
    case "$sys" in
      tavrin)
        mkdir -p "$work/start-$p"
        out=$(env -u DISPLAY -u WAYLAND_DISPLAY TAVRIN_PORT=$p TAVRIN_DATA_DIR=$work/start-$p TAVRIN_HEADLESS=1 \
          "$T/startup" --port "$p" --rounds 1 --cpu "$(first_cpu "$SERVER_CPUS")" -- "$BIN") ;;
      nginx)
        nginx_conf "$work/nginx" "$work/www" "$p" >"$work/nginx/start-$p.conf"
        out=$("$T/startup" --port "$p" --path /ping --rounds 1 --cpu "$(first_cpu "$SERVER_CPUS")" -- \
          "$NGINX" -p "$work/nginx" -c "$work/nginx/start-$p.conf") ;;
      python)
        out=$(cd "$work/www" && "$T/startup" --port "$p" --path /ping --rounds 1 --cpu "$(first_cpu "$SERVER_CPUS")" -- \
          python3 -m http.server --bind 127.0.0.1 "$p") ;;
    esac
    echo "## startup $sys round $r: $out" >>"$LOG"
    record startup_ms "$sys" "$r" "$(echo "$out" | grep startup_ms | field median)"
  done
done
log "start-up done"

# --- 9. remote fan-out: 1000 windows on two relay nodes against 1000 direct ----------
# (10 s measured: the changes feed sends about one snapshot a second.)
ROUNDS=$ROUNDS FAN_S=$((FAN_S * 2)) FAN_WARMUP=$FAN_WARMUP SERVER_CPUS=$SERVER_CPUS RELAY_RAW=$RAW \
  bash "$ROOT/bench/relay_fanout.sh" "$BUILD" | tee -a "$LOG" >&2
log "relay fan-out done"

# --- 10. relay soak: 100 rooms whose consoles come and go, 20 windows each, 2 nodes + Redis --
SOAK_S=$([ "$FULL" = 1 ] && echo 600 || echo 120) bash "$ROOT/bench/relay_soak.sh" "$BUILD" | tee -a "$LOG" >&2
log "relay soak done"

# --- 11. what a window costs per feed: direct, the relay uplink, a remote window ----
node "$ROOT/bench/feed_bytes.mjs" "$BUILD" --seconds "$IDLE_S" | tee -a "$LOG" >&2
log "feed bytes done"

# --- 12. the show: OBS push and the fields file against the shown second ---------------
out=$(taskset -c "$GEN_CPUS" node "$ROOT/bench/show_latency.mjs" --bin "$BIN" --seconds "$([ "$FULL" = 1 ] && echo 60 || echo 20)" 2>&1) || true
{ echo "## show latency"; echo "$out"; } >>"$LOG"
echo "$out" >&2
log "show latency done"

# --- 13. the clock in a real OBS Studio (Debian's, under Xvfb): the push and the file path ------
# OBS is installed here only, for this step (scripts/install-obs); without it the step says why.
bash "$ROOT/scripts/install-obs" >>"$LOG" 2>&1 || log "obs: scripts/install-obs failed (root or sudo needed)"
out=$(node "$ROOT/bench/obs_real.mjs" --bin "$BIN" --round-s "$([ "$FULL" = 1 ] && echo 60 || echo 20)" 2>&1) || true
{ echo "## real OBS"; echo "$out"; } >>"$LOG"
echo "$out" >&2
record obs_push_p95 obs 1 "$(echo "$out" | grep '^obs_real_push_ms' | field p95)"
record obs_push_skipped obs 1 "$(echo "$out" | grep '^obs_real_push_ms' | field skipped)"
record obs_file_p50 obs 1 "$(echo "$out" | grep '^obs_real_file_ms' | field p50)"
record obs_file_skipped obs 1 "$(echo "$out" | grep '^obs_real_file_ms' | field skipped)"
log "real OBS done"

# --- table, README and charts --------------------------------------------------------
python3 "$ROOT/bench/plot.py" --raw "$RAW" --out "$OUT" --readme "$ROOT/bench/README.md" \
  --machine "$(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), servers pinned to CPUs $SERVER_CPUS, generators to CPUs $GEN_CPUS" \
  --mode "$([ "$FULL" = 1 ] && echo full || echo quick)" --rounds "$ROUNDS" \
  --params "fan-out ${FAN_S} s (+${FAN_WARMUP} s warm-up), idle ${IDLE_S} s, clock ${CLOCK_ROUNDS}×10 s + ${CLOCK_LONG_S} s, wrk ${HTTP_S} s"
