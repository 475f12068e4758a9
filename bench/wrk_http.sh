#!/usr/bin/env bash
# HTTP load: wrk on "/api/ping" over keep-alive (64 connections, 2 threads,
# 10 s) against the built program, and nginx serving a static 11-byte file on
# the same machine in the same run as the reference. Prints requests/s and p99
# latency of both, and writes them to bench/out/wrk_http.txt.
#   bash bench/wrk_http.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN=$BUILD/tavrin
DURATION=${WRK_DURATION:-10s}
[ -x "$BIN" ] || { echo "wrk_http: $BIN not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk_http: wrk missing (scripts/install-deps)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "wrk_http: nginx missing (scripts/install-deps)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_http() {
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "wrk_http: $1 does not answer" >&2
  return 1
}

work=$(mktemp -d /tmp/tavrin-wrk-XXXXXX)
chmod 755 "$work"
tavrin_pid=
nginx_pid=
cleanup() {
  [ -n "$tavrin_pid" ] && kill -INT "$tavrin_pid" 2>/dev/null && { sleep 1; kill -KILL "$tavrin_pid" 2>/dev/null || true; }
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The program, on a free port, with its own data folder and no window.
tport=$(free_port)
mkdir -p "$work/data"
TAVRIN_PORT=$tport TAVRIN_DATA_DIR=$work/data TAVRIN_HEADLESS=1 "$BIN" >"$work/tavrin.log" 2>&1 &
tavrin_pid=$!
wait_http "http://127.0.0.1:$tport/api/ping"

# nginx: one static file of the same 11 bytes, keep-alive without a request cap.
nport=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf '{"ok":true}' >"$work/www/ping"
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location / { }
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_http "http://127.0.0.1:$nport/ping"

run_wrk() {  # url -> "requests/s p99"
  local out
  out=$(wrk -t2 -c64 -d"$DURATION" --latency "$1")
  echo "$out" >>"$work/wrk.log"
  local rps p99
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  local errors
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  echo "$rps $p99 $errors"
}

read -r t_rps t_p99 t_err <<<"$(run_wrk "http://127.0.0.1:$tport/api/ping")"
read -r n_rps n_p99 n_err <<<"$(run_wrk "http://127.0.0.1:$nport/ping")"
ratio=$(awk -v a="$t_rps" -v b="$n_rps" 'BEGIN { printf "%.0f", (b > 0 ? 100 * a / b : 0) }')

mkdir -p bench/out
{
  echo "date: $(date -u +%Y-%m-%dT%H:%MZ)  cpus: $(nproc)  wrk -t2 -c64 -d$DURATION (keep-alive)"
  echo "tavrin /api/ping   requests/s $t_rps   p99 $t_p99 ${t_err:-}"
  echo "nginx  static 11 B requests/s $n_rps   p99 $n_p99 ${n_err:-}"
  echo "tavrin / nginx: ${ratio} %"
} | tee bench/out/wrk_http.txt
cat "$work/wrk.log" >>bench/out/wrk_http.txt
