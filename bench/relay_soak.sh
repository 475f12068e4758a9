#!/usr/bin/env bash
# Relay soak: ROOMS rooms (100) whose consoles come and go at random, with
# WINDOWS windows each (20), over two relay nodes and Redis
# (deploy/relay/relay-local --nodes 2), for SOAK_S seconds (600). Prints the
# generator's counts (bench/relay_soak.mjs: share of the snapshots the windows
# got in every live stretch, the worst room, drops while the console was
# linked), whether every relay process is still the one started, and the
# nodes' resident memory after the first minute and at the end.
#
#   bash bench/relay_soak.sh [build-dir]
#   SOAK_S=600 ROOMS=100 WINDOWS=20 EVERY=33 RELAY_CPUS=4,5 GEN_CPUS=6-9 GEN_THREADS=4 bash bench/relay_soak.sh build
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build}
SOAK_S=${SOAK_S:-600}
ROOMS=${ROOMS:-100}
WINDOWS=${WINDOWS:-20}
EVERY=${EVERY:-33}
RELAY_CPUS=${RELAY_CPUS:-4,5}
GEN_CPUS=${GEN_CPUS:-6-9}
GEN_THREADS=${GEN_THREADS:-4}
[ -x "$BUILD/tavrin-relay" ] || { echo "relay_soak: $BUILD/tavrin-relay not built" >&2; exit 1; }
ulimit -n 16384 2>/dev/null || ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d /tmp/tavrin-relay-soak-XXXXXX)
RELAY_PID=
cleanup() {
  [ -n "$RELAY_PID" ] && { kill -TERM "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
for _ in $(seq 1 50); do
  RP=$(free_port)
  python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',$RP+1))" 2>/dev/null && break
done
TAVRIN_RELAY_BIN=$BUILD/tavrin-relay taskset -c "$RELAY_CPUS" "$ROOT/deploy/relay/relay-local" --port "$RP" \
  --dir "$work/relay" --nodes 2 --conn-per-addr $((ROOMS * WINDOWS + ROOMS + 64)) >"$work/relay.log" 2>&1 &
RELAY_PID=$!
for _ in $(seq 1 500); do grep -q '^relay ready' "$work/relay.log" && break; sleep 0.02; done
grep -q '^relay ready' "$work/relay.log" || { cat "$work/relay.log" >&2; exit 1; }
pids=$(cat "$work"/relay/node*/node.pid "$work"/relay/redis/redis.pid)
rss() { local p; for p in $(cat "$work"/relay/node*/node.pid); do awk '/^VmRSS/ {printf "%s ", $2}' "/proc/$p/status" 2>/dev/null; done; }

taskset -c "$GEN_CPUS" node "$ROOT/bench/relay_soak.mjs" --ports "$RP,$((RP + 1))" --ca "$work/relay/ca.crt" \
  --rooms "$ROOMS" --windows "$WINDOWS" --seconds "$SOAK_S" --every "$EVERY" --threads "$GEN_THREADS" >"$work/gen.log" 2>&1 &
GEN=$!
rss_min1=
for t in $(seq 1 "$SOAK_S"); do
  sleep 1
  [ "$t" = 60 ] && rss_min1=$(rss)
  kill -0 "$GEN" 2>/dev/null || break
done
wait "$GEN" || true
cat "$work/gen.log"
dead=0
for p in $pids; do kill -0 "$p" 2>/dev/null || dead=$((dead + 1)); done
echo "relay processes ended during the soak: $dead (relay-local: $(grep -c 'a relay process ended' "$work/relay.log" || true))"
echo "relay nodes' RSS kB: after the first minute ${rss_min1:-n/a}, at the end $(rss)"
