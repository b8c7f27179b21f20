#!/usr/bin/env bash
# Requests per second on loopback, 50 keep-alive connections (wrk), in one run:
# our server's JSON route on its one event-loop thread, beside nginx with one
# worker process serving a small static file. Both servers share one CPU
# (when taskset exists) and wrk runs on others.
#   DURATION=10s THREADS=2 BUILD=build/bench bench/http_server_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/bench}"
DURATION="${DURATION:-10s}"
THREADS="${THREADS:-2}"
CONNECTIONS=50
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXECUTOR_SANITIZE=OFF -DEXECUTOR_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bench_http_server >/dev/null

work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/free_port.sh"

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

server_cpu=() client_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 3 ]; then
  server_cpu=(taskset -c 0)
  client_cpu=(taskset -c "1-$(( $(nproc) - 1 ))")
fi

# nginx, one worker, a small static file of about the size of our answer.
nport="$(free_port)"
mkdir -p "$work/www"
printf '{"ok":true,"path":"/api/ping","client":"127.0.0.1"}' >"$work/www/ping.json"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
EOF
"${server_cpu[@]}" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

sport="$(free_port)"
"${server_cpu[@]}" "$BUILD/bin/bench_http_server" --serve "$sport" >"$work/server.log" &
pids+=($!)

wait_port "$nport"
wait_port "$sport"

rate() {
  "${client_cpu[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

echo "== nginx (1 worker), static file" >&2
nginx_rps="$(rate "http://127.0.0.1:$nport/ping.json")"
echo "== executor server (1 event-loop thread), JSON route" >&2
ours_rps="$(rate "http://127.0.0.1:$sport/api/ping")"

awk -v n="$nginx_rps" -v o="$ours_rps" 'BEGIN {
  printf "nginx static file:     %10.0f requests/s\n", n
  printf "executor JSON route:   %10.0f requests/s\n", o
  printf "ratio (executor/nginx): %.2f\n", (n > 0 ? o / n : 0)
}'
