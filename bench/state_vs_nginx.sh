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
CONNECTIONS=50

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXECUTOR_SANITIZE=OFF -DEXECUTOR_BENCH=ON >/dev/null
cmake --build "$BUILD" --target zentrovia-executor-server >/dev/null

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

sport="$(free_port)"
EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL="" "${server_cpu[@]}" "$BUILD/bin/zentrovia-executor-server" \
  --data "$work/data" --port "$sport" >"$work/server.log" 2>&1 &
pids+=($!)
wait_port "$sport"
curl -s -c "$work/jar" -H 'Content-Type: application/json' -d '{"password": "bench password"}' \
  "http://127.0.0.1:$sport/api/setup" >/dev/null
cookie="$(awk '$6 == "xs" {print $7}' "$work/jar")"
mkdir -p "$work/www"
curl -s -b "xs=$cookie" "http://127.0.0.1:$sport/api/state" >"$work/www/state.json"

nport="$(free_port)"
cat >"$work/nginx.conf" <<CONF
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
CONF
"${server_cpu[@]}" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nport"

rate() {
  "${client_cpu[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

echo "== nginx (1 worker), static file of $(wc -c <"$work/www/state.json") bytes" >&2
nginx_rps="$(rate "http://127.0.0.1:$nport/state.json")"
echo "== executor server, GET /api/state" >&2
ours_rps="$(rate -H "Cookie: xs=$cookie" "http://127.0.0.1:$sport/api/state")"

awk -v n="$nginx_rps" -v o="$ours_rps" 'BEGIN {
  printf "nginx static file:      %10.0f requests/s\n", n
  printf "executor /api/state:    %10.0f requests/s\n", o
  printf "ratio (executor/nginx): %.2f\n", (n > 0 ? o / n : 0)
}'
