#!/usr/bin/env bash
# GET /api/auth over HTTPS in the 120 s after a certificate switch, when the
# guard closes every connection after its reply: one TLS handshake per
# request. The real server program (EXECUTOR_TLS=1, its built-in pair) under
# wrk, switched once more in mid-run, beside nginx with one worker serving a
# file of the reply's size with the same certificate, protocol (TLS 1.3: nginx of
# Debian 12 offers at most 1.2 unless told) and Connection: close.
# Both servers share one CPU (when taskset exists), wrk runs on others.
# Targets: ratio 0.5 or more, p99 under 30 ms, no socket error.
#   DURATION=20s THREADS=2 CONNECTIONS=16 BUILD=build/bench bench/https_switch.sh
# SERVER=path runs that server program, built already.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/bench}"
. bench/kit.sh
bench_default DURATION 20s 2s
THREADS="${THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-16}"

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps --tests installs it)" >&2; exit 1; }
done

if [ -z "${SERVER:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXECUTOR_SANITIZE=OFF -DEXECUTOR_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target zentrovia-executor-server >/dev/null
  SERVER="$BUILD/bin/zentrovia-executor-server"
fi

. "$(dirname "$0")/nginx_beside.sh"

sport="$(free_port)"
EXECUTOR_TLS=1 EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL="" "${server_cpu[@]}" \
  "$SERVER" --data "$work/data" --port "$sport" >"$work/server.log" 2>&1 &
pids+=($!)
wait_port "$sport"
base="https://127.0.0.1:$sport"
curl -sk -c "$work/jar" -H 'Content-Type: application/json' -d '{"password": "bench password"}' \
  "$base/api/setup" >/dev/null
cookie="$(awk '$6 == "xs" {print $7}' "$work/jar")"
switch() { curl -sk -o /dev/null -w '%{http_code}' -b "xs=$cookie" -X POST "$base/api/https/builtin"; }
curl -sk -b "xs=$cookie" "$base/api/auth" >"$work/www/auth.json"

NGINX_LISTEN="ssl" NGINX_SERVER="ssl_certificate $work/data/tls/cert.pem; ssl_certificate_key $work/data/tls/key.pem; ssl_protocols TLSv1.2 TLSv1.3; keepalive_timeout 0;" \
  start_nginx

echo "== nginx (1 worker), TLS, Connection: close, static file of $(wc -c <"$work/www/auth.json") bytes" >&2
nginx_rps="$(rate --latency "https://127.0.0.1:$nport/auth.json")"
nginx_p99="$(awk '$1 == "99%" {print $2}' "$work/wrk.out")"

[ "$(switch)" = 200 ] || { echo "the switch was refused" >&2; exit 1; }
half=$(( ${DURATION%s} / 2 ))
( sleep "$half"; switch >"$work/mid-switch" ) &
echo "== executor server, GET /api/auth after a switch (another at ${half}s)" >&2
ours_rps="$(rate --latency -H "Cookie: xs=$cookie" "$base/api/auth")"
ours_p99="$(awk '$1 == "99%" {print $2}' "$work/wrk.out")"
errors="$(awk '/Socket errors:/ {print}' "$work/wrk.out")"
closes="$(curl -sk -D - -o /dev/null -b "xs=$cookie" "$base/api/auth" | tr -d '\r' | grep -ci '^connection: close' || true)"

awk -v n="$nginx_rps" -v o="$ours_rps" -v np="$nginx_p99" -v op="$ours_p99" -v m="$(cat "$work/mid-switch")" \
    -v e="${errors:-none}" -v c="$closes" 'BEGIN {
  printf "nginx TLS, close:          %8.0f requests/s, p99 %s\n", n, np
  printf "executor after a switch:   %8.0f requests/s, p99 %s\n", o, op
  printf "ratio (executor/nginx):    %.2f\n", (n > 0 ? o / n : 0)
  printf "mid-run switch answered:   %s\n", m
  printf "socket errors:             %s\n", e
  printf "replies closing after it:  %s\n", (c > 0 ? "yes" : "no")
}'
