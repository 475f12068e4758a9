#!/usr/bin/env bash
# Idle connections the service holds while the operator's own requests (from
# 127.0.0.1) still answer within 10 ms. Starts the built program in browser
# mode on a free port with a temporary data folder, runs bench/idle_conns.cpp
# against it, and prints one line per step and the result line.
#
#   bash bench/idle_conns.sh [build-dir] [idle_conns options...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
shift || true
BIN=$BUILD/tavrin
cmake --build "$BUILD" --target tavrin tavrin_resources idle_conns >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d /tmp/tavrin-idle-XXXXXX)
pid=
trap '[ -n "$pid" ] && { kill -INT $pid 2>/dev/null; sleep 0.5; kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null; }; rm -rf "$work"' EXIT
# A free port can be taken again at once by the many client ports of the
# measurement itself: try a few.
up=
for _attempt in 1 2 3 4 5; do
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  env -u DISPLAY -u WAYLAND_DISPLAY TAVRIN_PORT=$PORT TAVRIN_DATA_DIR=$work TAVRIN_HEADLESS=1 \
    "$BIN" >"$work/tavrin.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 400); do
    curl -fsS -o /dev/null "http://127.0.0.1:$PORT/api/ping" 2>/dev/null && { up=1; break; }
    kill -0 $pid 2>/dev/null || break
    sleep 0.02
  done
  [ -n "$up" ] && break
  kill -KILL $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  pid=
done
[ -n "$up" ] || { echo "idle_conns: the service does not answer" >&2; cat "$work/tavrin.log" >&2; exit 1; }
echo "load average before: $(cut -d" " -f1-3 /proc/loadavg)"
echo "descriptor limit of the service: $(awk '/Max open files/ {print $4}' /proc/$pid/limits)"
"$BUILD/bench/idle_conns" --port "$PORT" --pid "$pid" "$@"
echo "service threads at the end: $(ls /proc/$pid/task | wc -l), RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
