#!/usr/bin/env bash
# HTTP keep-alive comparison: wrk -t1 -c10 on "/api/ping" of the built program,
# against nginx (worker_processes 1) and `python3 -m http.server` (as shipped),
# both serving a static file of the same 11 bytes. Servers are pinned to
# SERVER_CPUS, wrk to GEN_CPUS; the three alternate over ROUNDS rounds and the
# medians of requests/s and p99 are printed with the ratios. Everything runs on
# 127.0.0.1 and ends by itself. Raw wrk output goes to bench/out/wrk_http.txt.
#
#   bash bench/wrk_http.sh [build-dir]        (default: build)
#   ROUNDS=5 HTTP_S=5 SERVER_CPUS=2,3 GEN_CPUS=6 bash bench/wrk_http.sh build
# With WRK_RAW=FILE (bench/run.sh) every measurement is also appended to FILE
# as "measure<TAB>system<TAB>round<TAB>value".
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_conf.sh
BUILD=${1:-build}
BIN=$BUILD/tavrin
ROUNDS=${ROUNDS:-5}
HTTP_S=${HTTP_S:-5}
SERVER_CPUS=${SERVER_CPUS:-2,3}
GEN_CPUS=${GEN_CPUS:-6}
RAW=${WRK_RAW:-}
[ -x "$BIN" ] || { echo "wrk_http: $BIN not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk_http: wrk missing (scripts/install-deps)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "wrk_http: nginx missing (scripts/install-deps)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_http() {
  for _ in $(seq 1 400); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "wrk_http: $1 does not answer" >&2
  return 1
}

work=$(mktemp -d /tmp/tavrin-wrk-XXXXXX)
chmod 755 "$work"
SERVER_PID=
stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill -INT "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.02; done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
printf '{"ok":true}' >"$work/www/ping"
chmod -R a+rX "$work/www"

start_server() {  # system -> URL, SERVER_PID
  local port
  port=$(free_port)
  case "$1" in
    tavrin)
      mkdir -p "$work/data-$port"
      env -u DISPLAY -u WAYLAND_DISPLAY TAVRIN_PORT=$port TAVRIN_DATA_DIR=$work/data-$port TAVRIN_HEADLESS=1 \
        taskset -c "$SERVER_CPUS" "$BIN" >"$work/tavrin.log" 2>&1 &
      SERVER_PID=$!
      URL="http://127.0.0.1:$port/api/ping" ;;
    nginx)
      nginx_conf "$work/nginx" "$work/www" "$port" >"$work/nginx/nginx.conf"
      taskset -c "$SERVER_CPUS" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" >/dev/null 2>&1 &
      SERVER_PID=$!
      URL="http://127.0.0.1:$port/ping" ;;
    python)
      # As shipped (HTTP/1.0, one request a connection): with --protocol
      # HTTP/1.1 it keeps connections but stalls each answer on Nagle and
      # delayed ACKs (about 190 requests/s here), so this is its better figure.
      (cd "$work/www" && exec taskset -c "$SERVER_CPUS" python3 -m http.server \
        --bind 127.0.0.1 "$port" >/dev/null 2>&1) &
      SERVER_PID=$!
      URL="http://127.0.0.1:$port/ping" ;;
  esac
  wait_http "$URL"
}
to_ms() { awk '{ v=$1; if (v ~ /us$/) { sub(/us$/,"",v); v/=1000 } else if (v ~ /ms$/) { sub(/ms$/,"",v) } else if (v ~ /s$/) { sub(/s$/,"",v); v*=1000 } print v }'; }

mkdir -p bench/out
: >"$work/results.tsv"
: >bench/out/wrk_http.txt
for r in $(seq 1 "$ROUNDS"); do
  systems="tavrin nginx python"
  [ $((r % 2)) -eq 0 ] && systems="python nginx tavrin"
  for sys in $systems; do
    start_server "$sys"
    out=$(taskset -c "$GEN_CPUS" wrk -t1 -c10 -d"${HTTP_S}s" --latency "$URL" 2>&1) || true
    stop_server
    { echo "## $sys round $r"; echo "$out"; } >>bench/out/wrk_http.txt
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    p99=$(echo "$out" | awk '$1=="99%" {print $2}' | to_ms)
    errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {n++} END {print n+0}')
    printf 'http_rps\t%s\t%s\t%s\nhttp_p99_ms\t%s\t%s\t%s\nhttp_errors\t%s\t%s\t%s\n' \
      "$sys" "$r" "$rps" "$sys" "$r" "$p99" "$sys" "$r" "$errs" >>"$work/results.tsv"
  done
done
[ -n "$RAW" ] && cat "$work/results.tsv" >>"$RAW"

# Medians and ratios.
awk -F'\t' -v rounds="$ROUNDS" -v cpus="$SERVER_CPUS" -v gen="$GEN_CPUS" -f bench/medians.awk -f /dev/stdin "$work/results.tsv" <<'AWK' | tee -a bench/out/wrk_http.txt
  END {
    printf "wrk -t1 -c10 keep-alive, medians of %d rounds, servers on CPUs %s, wrk on CPU %s\n", rounds, cpus, gen
    split("tavrin nginx python", s, " ")
    for (i = 1; i <= 3; i++) printf "%-7s requests/s %10.0f   p99 %.3f ms\n", s[i], median("http_rps|" s[i]), median("http_p99_ms|" s[i])
    t = median("http_rps|tavrin"); n = median("http_rps|nginx"); p = median("http_rps|python")
    if (n > 0) printf "tavrin / nginx:  %.2f\n", t / n
    if (p > 0) printf "tavrin / python: %.1f\n", t / p
  }
AWK
