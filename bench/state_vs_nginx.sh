#!/usr/bin/env bash
# Requests per second on loopback, 50 keep-alive connections (wrk), in one run:
# GET /api/state of the real server program (fresh data folder, a session
# cookie) beside nginx with one worker serving a static file of the reply's
# size. Both servers share one CPU (when taskset exists), wrk runs on others.
# Target: ratio 0.5 or more.
#   DURATION=10s THREADS=2 BUILD=build/bench bench/state_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/bench}"
DURATION="${DURATION:-10s}"
THREADS="${THREADS:-2}"

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXECUTOR_SANITIZE=OFF -DEXECUTOR_BENCH=ON >/dev/null
cmake --build "$BUILD" --target zentrovia-executor-server >/dev/null

. "$(dirname "$0")/nginx_beside.sh"

sport="$(free_port)"
EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL="" "${server_cpu[@]}" "$BUILD/bin/zentrovia-executor-server" \
  --data "$work/data" --port "$sport" >"$work/server.log" 2>&1 &
pids+=($!)
wait_port "$sport"
curl -s -c "$work/jar" -H 'Content-Type: application/json' -d '{"password": "bench password"}' \
  "http://127.0.0.1:$sport/api/setup" >/dev/null
cookie="$(awk '$6 == "xs" {print $7}' "$work/jar")"
curl -s -b "xs=$cookie" "http://127.0.0.1:$sport/api/state" >"$work/www/state.json"
start_nginx

echo "== nginx (1 worker), static file of $(wc -c <"$work/www/state.json") bytes" >&2
nginx_rps="$(rate "http://127.0.0.1:$nport/state.json")"
echo "== executor server, GET /api/state" >&2
ours_rps="$(rate -H "Cookie: xs=$cookie" "http://127.0.0.1:$sport/api/state")"

awk -v n="$nginx_rps" -v o="$ours_rps" 'BEGIN {
  printf "nginx static file:      %10.0f requests/s\n", n
  printf "executor /api/state:    %10.0f requests/s\n", o
  printf "ratio (executor/nginx): %.2f\n", (n > 0 ? o / n : 0)
}'
