#!/usr/bin/env bash
# Remote fan-out: N windows (1000) on the relay, split over two relay nodes
# that share the room through Redis (deploy/relay/relay-local --nodes 2),
# beside the same N windows connected straight to the console (on the same
# feed, the changes feed: DIRECT_FEED=default gives them every tick), in one run.
# The console is linked to node 1 with its clock running; the two set-ups
# alternate over ROUNDS rounds (3) and the medians are printed: the share of
# snapshots each window got (lowest, mean) and publish-to-receipt p50/p99.
# The relay nodes' (tavrin-relay) processor time over the whole run and their
# resident memory at its end are printed too.
# The console runs pinned to SERVER_CPUS, the relay (nginx, relay nodes and Redis)
# to RELAY_CPUS, the generator (bench/relay_fanout.mjs, GEN_THREADS worker
# threads) to GEN_CPUS. Loopback only; every run ends by itself.
#
#   bash bench/relay_fanout.sh [build-dir]
#   ROUNDS=3 N=1000 FAN_S=10 SERVER_CPUS=2,3 RELAY_CPUS=4,5 GEN_CPUS=6-9 GEN_THREADS=4 bash bench/relay_fanout.sh build
# RELAY_PLAIN=1 connects the relay's windows straight to the nodes' own
# loopback ports (plain WebSocket, no nginx, no TLS). RELAY_WORKERS sets
# nginx's workers per node (1).
# With RELAY_RAW=FILE (bench/run.sh) every measurement is also appended to
# FILE as "measure<TAB>system<TAB>round<TAB>value".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build}
BIN=$BUILD/tavrin
ROUNDS=${ROUNDS:-3}
N=${N:-1000}
FAN_WARMUP=${FAN_WARMUP:-1.5}
SERVER_CPUS=${SERVER_CPUS:-2,3}
RELAY_CPUS=${RELAY_CPUS:-4,5}
GEN_CPUS=${GEN_CPUS:-6-9}
GEN_THREADS=${GEN_THREADS:-4}
RAW=${RELAY_RAW:-}
# The direct windows' feed: the changes feed, which the relay link pushes and
# so the relay's windows get ("default": every tick, 30 a second).
DIRECT_FEED=${DIRECT_FEED:-changes}
[ "$DIRECT_FEED" = default ] && DIRECT_FEED=''
FAN_S=${FAN_S:-10}
[ -x "$BIN" ] || { echo "relay_fanout: $BIN not built" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n 4096 2>/dev/null || true

work=$(mktemp -d /tmp/tavrin-relay-bench-XXXXXX)
chmod 755 "$work"
TAVRIN_PID= RELAY_PID=
cleanup() {
  # A relay process that ended during the run is reported with the end of its logs.
  local f
  for f in "$work"/relay/node*/node.pid; do
    [ -f "$f" ] && ! kill -0 "$(cat "$f")" 2>/dev/null &&
      { echo "relay_fanout: the node of $(dirname "$f") ended:" >&2; tail -n 20 "$(dirname "$f")"/node.log "$(dirname "$f")"/error.log >&2 || true; }
  done
  [ -n "$TAVRIN_PID" ] && { kill -INT "$TAVRIN_PID" 2>/dev/null || true; wait "$TAVRIN_PID" 2>/dev/null || true; }
  [ -n "$RELAY_PID" ] && { kill -TERM "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
# Two consecutive free ports for the relay nodes.
for _ in $(seq 1 50); do
  RP=$(free_port)
  python3 -c "import socket,sys; s=socket.socket(); s.bind(('127.0.0.1',$RP+1))" 2>/dev/null && break
done

taskset -c "$RELAY_CPUS" "$ROOT/deploy/relay/relay-local" --port "$RP" --dir "$work/relay" --nodes 2 \
  --conn-per-addr $((N + 64)) --workers "${RELAY_WORKERS:-1}" >"$work/relay.log" 2>&1 &
RELAY_PID=$!
for _ in $(seq 1 500); do grep -q '^relay ready' "$work/relay.log" && break; sleep 0.02; done
grep -q '^relay ready' "$work/relay.log" || { cat "$work/relay.log" >&2; exit 1; }
CA=$work/relay/ca.crt

PORT=$(free_port)
mkdir -p "$work/data"
env -u DISPLAY -u WAYLAND_DISPLAY TAVRIN_PORT=$PORT TAVRIN_DATA_DIR=$work/data TAVRIN_HEADLESS=1 \
  SSL_CERT_FILE=$CA TAVRIN_RELAY_HOST=localhost:$RP taskset -c "$SERVER_CPUS" "$BIN" >"$work/tavrin.log" 2>&1 &
TAVRIN_PID=$!
BASE=http://127.0.0.1:$PORT
for _ in $(seq 1 500); do curl -fsS -o /dev/null "$BASE/api/ping" 2>/dev/null && break; sleep 0.02; done
curl -fsS -o /dev/null "$BASE/api/ping" || { echo "relay_fanout: the console does not answer" >&2; cat "$work/tavrin.log" >&2; exit 1; }
curl -fsS -o /dev/null -X POST -d '{}' "$BASE/api/tunnel/start"
URL=
for _ in $(seq 1 500); do
  URL=$(curl -fsS "$BASE/api/tunnel/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
  [ -n "$URL" ] && break
  sleep 0.02
done
[ -n "$URL" ] || { echo "relay_fanout: the relay link did not become active" >&2; exit 1; }
# https://localhost:RP/live/ROOM?tok=TOK -> the window URLs on both nodes.
ROOM=$(echo "$URL" | sed -n 's|.*/live/\([^?]*\)?tok=.*|\1|p')
TOK=$(echo "$URL" | sed -n 's|.*?tok=||p')
curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"action":"settings","durationSec":3600}' "$BASE/api/control"
curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"action":"start"}' "$BASE/api/control"

measure() {  # system round
  local urls
  if [ "$1" = relay ] && [ -n "${RELAY_PLAIN:-}" ]; then
    # Straight to the relay nodes' own ports: no TLS, no nginx (what the nodes and Redis cost alone).
    urls=(--url "ws://127.0.0.1:$(cat "$work/relay/node0/node.port")/live/$ROOM/ws?tok=$TOK"
      --url "ws://127.0.0.1:$(cat "$work/relay/node1/node.port")/live/$ROOM/ws?tok=$TOK")
  elif [ "$1" = relay ]; then
    urls=(--url "wss://localhost:$RP/live/$ROOM/ws?tok=$TOK" --url "wss://localhost:$((RP + 1))/live/$ROOM/ws?tok=$TOK" --ca "$CA")
  else
    urls=(--url "ws://127.0.0.1:$PORT/ws${DIRECT_FEED:+?feed=$DIRECT_FEED}")
  fi
  taskset -c "$GEN_CPUS" node "$ROOT/bench/relay_fanout.mjs" "${urls[@]}" --clients "$N" --seconds "$FAN_S" \
    --warmup "$FAN_WARMUP" --threads "$GEN_THREADS"
}
node_pids() { cat "$work"/relay/node*/node.pid 2>/dev/null; }
cpu_ticks() { local t=0 p; for p in $(node_pids); do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo "$t"; }
node_rss_kb() { local p; for p in $(node_pids); do awk '/^VmRSS/ {printf "%s ", $2}' "/proc/$p/status"; done; }
field() { sed -n "s/.*\\b$1=\\([-0-9.]*\\).*/\\1/p" | head -1; }
: >"$work/raw.tsv"
ticks0=$(cpu_ticks)
t0=$(date +%s.%N)
for r in $(seq 1 "$ROUNDS"); do
  systems="relay direct"
  [ $((r % 2)) -eq 0 ] && systems="direct relay"
  for sys in $systems; do
    out=$(measure "$sys" 2>&1) || true
    echo "## relay fan-out $sys N=$N round $r: $out"
    for k in min mean; do printf 'relay_share_%s\t%s\t%s\t%s\n' "$k" "$sys" "$r" "$(echo "$out" | field "$k")" >>"$work/raw.tsv"; done
    for k in p50 p99; do printf 'relay_%s\t%s\t%s\t%s\n' "$k" "$sys" "$r" "$(echo "$out" | field "$k")" >>"$work/raw.tsv"; done
  done
done
ticks1=$(cpu_ticks)
t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
cpu_pct=$(awk -v a="$ticks0" -v b="$ticks1" -v s="$t0" -v e="$t1" -v hz="$hz" 'BEGIN { printf "%.1f", 100 * (b - a) / hz / (e - s) }')
printf 'relay_node_cpu_pct\trelay\t1\t%s\n' "$cpu_pct" >>"$work/raw.tsv"
echo "relay nodes: processor ${cpu_pct} % of one core over the run (both relay and direct rounds), RSS kB $(node_rss_kb)"
# The nodes' own counters (snapshots in, frames out, snapshots skipped for windows that were behind).
for f in "$work"/relay/node*/node.port; do curl -fsS "http://127.0.0.1:$(cat "$f")/status" 2>/dev/null && echo; done
grep -h "redis" "$work"/relay/node*/node.log | grep -v "link up" | sort | uniq -c || true
[ -n "$RAW" ] && cat "$work/raw.tsv" >>"$RAW"
awk -F'\t' -v n="$N" -v rounds="$ROUNDS" -f bench/medians.awk -f /dev/stdin "$work/raw.tsv" <<'AWK'
  END {
    printf "remote fan-out, N = %d windows, medians of %d rounds\n", n, rounds
    for (s = 1; s <= 2; s++) {
      sys = s == 1 ? "relay" : "direct"
      printf "%-6s share lowest %.2f %%  mean %.2f %%  p50 %s ms  p99 %s ms\n", sys, 100 * median("relay_share_min|" sys),
        100 * median("relay_share_mean|" sys), median("relay_p50|" sys), median("relay_p99|" sys)
    }
    d = median("relay_p99|direct")
    if (d > 0) printf "p99 relay / direct: %.2f\n", median("relay_p99|relay") / d
  }
AWK
