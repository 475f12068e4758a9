#!/usr/bin/env bash
# WebSocket fan-out: the built program with N page clients (default 500) on
# one epoll load generator for 20 s, then the same with one stalled client (a
# small receive buffer, never reads). The service runs pinned to one CPU, the
# generator on others. Prints and writes to bench/out/ws_fanout.txt: frames
# delivered, each client's share of the published snapshots, p50/p99 of
# publish-to-receipt latency, the service's CPU % and RSS.
#   bash bench/ws_fanout.sh [build-dir]   (default: build)
#   WS_CLIENTS=1000 WS_SECONDS=20 bash bench/ws_fanout.sh build
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN=$BUILD/tavrin
GEN=$BUILD/bench/ws_fanout
CLIENTS=${WS_CLIENTS:-500}
SECONDS_RUN=${WS_SECONDS:-20}
SERVER_CPU=${WS_SERVER_CPU:-2}
GEN_CPUS=${WS_GEN_CPUS:-4-7}
[ -x "$BIN" ] || { echo "ws_fanout: $BIN not built" >&2; exit 1; }
[ -x "$GEN" ] || { echo "ws_fanout: $GEN not built (cmake --build $BUILD --target ws_fanout)" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_http() {
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "ws_fanout: $1 does not answer" >&2
  return 1
}

work=$(mktemp -d /tmp/tavrin-wsfan-XXXXXX)
tavrin_pid=
cleanup() {
  [ -n "$tavrin_pid" ] && { kill -INT "$tavrin_pid" 2>/dev/null; sleep 0.5; kill -KILL "$tavrin_pid" 2>/dev/null || true; }
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run_one() {  # $1: stalled clients
  local port
  port=$(free_port)
  mkdir -p "$work/data-$1"
  TAVRIN_PORT=$port TAVRIN_DATA_DIR=$work/data-$1 TAVRIN_HEADLESS=1 taskset -c "$SERVER_CPU" "$BIN" >"$work/tavrin-$1.log" 2>&1 &
  tavrin_pid=$!
  wait_http "http://127.0.0.1:$port/api/ping"
  taskset -c "$GEN_CPUS" "$GEN" --port "$port" --pid "$tavrin_pid" --clients "$CLIENTS" --seconds "$SECONDS_RUN" \
    --stalled "$1" --start
  kill -INT "$tavrin_pid" 2>/dev/null || true
  sleep 0.5
  kill -KILL "$tavrin_pid" 2>/dev/null || true
  wait "$tavrin_pid" 2>/dev/null || true
  tavrin_pid=
}

mkdir -p bench/out
{
  echo "# $(date -u +%FT%TZ) $(nproc) CPUs, service on CPU $SERVER_CPU, generator on $GEN_CPUS"
  echo "## baseline"
  run_one 0
  echo "## one stalled client"
  run_one 1
} | tee bench/out/ws_fanout.txt
