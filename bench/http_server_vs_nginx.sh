#!/usr/bin/env bash
# Requests per second on loopback, 50 keep-alive connections (wrk), in one run:
# our server's JSON route on its one event-loop thread, beside nginx with one
# worker process serving a small static file. Both servers share one CPU
# (when taskset exists) and wrk runs on others.
#   DURATION=10s THREADS=2 BUILD=build/bench bench/http_server_vs_nginx.sh
# HTTP_SERVER=path runs that bench_http_server program, built already.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/bench}"
. bench/kit.sh
bench_default DURATION 10s 1s
THREADS="${THREADS:-2}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps --tests installs it)" >&2; exit 1; }
done

if [ -z "${HTTP_SERVER:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXECUTOR_SANITIZE=OFF -DEXECUTOR_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_http_server >/dev/null
  HTTP_SERVER="$BUILD/bin/bench_http_server"
fi

. "$(dirname "$0")/nginx_beside.sh"

# nginx, one worker, a small static file of about the size of our answer.
printf '{"ok":true,"path":"/api/ping","client":"127.0.0.1"}' >"$work/www/ping.json"
start_nginx

sport="$(free_port)"
"${server_cpu[@]}" "$HTTP_SERVER" --serve "$sport" >"$work/server.log" &
pids+=($!)

wait_port "$sport"

echo "== nginx (1 worker), static file" >&2
nginx_rps="$(rate "http://127.0.0.1:$nport/ping.json")"
echo "== executor server (1 event-loop thread), JSON route" >&2
ours_rps="$(rate "http://127.0.0.1:$sport/api/ping")"

awk -v n="$nginx_rps" -v o="$ours_rps" 'BEGIN {
  printf "nginx static file:     %10.0f requests/s\n", n
  printf "executor JSON route:   %10.0f requests/s\n", o
  printf "ratio (executor/nginx): %.2f\n", (n > 0 ? o / n : 0)
}'
