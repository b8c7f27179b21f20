#!/usr/bin/env bash
# Requests per second on loopback, 50 keep-alive connections (wrk), in one run:
# GET /api/state of the real server program (a session cookie) beside nginx
# with one worker serving a static file of the reply's size, over two data
# folders: a fresh one, and one seeded as bench_dashboard seeds it (20
# strategies, 5 accounts, 50,000 alerts, 100,000 orders). While wrk loads
# /api/state, a probe on one more connection asks GET /api/auth and reports
# its p99: how long a request waits behind the state answers, the loop's
# stall. Then the same requests with "If-None-Match: *", which an unchanged
# answer meets with 304 and no body: what deciding "unchanged" costs; and
# as a browser asks, each connection sending the ETag of the last answer it
# got (the tag moves when the answer's "now" is written anew, every 10 s);
# beside them nginx's own 304s, the file asked with its ETag.
# Both servers share one CPU (when taskset exists), wrk runs on others.
# Target: ratio 0.5 or more; 304s well above 200s.
#   DURATION=10s THREADS=2 BUILD=build/bench bench/state_vs_nginx.sh
# SERVER=path runs that server program in place of the build's (a build
# before a change, for runs interleaved with the one after it), and
# BENCH_DASHBOARD=path that bench_dashboard program for the seeding; what
# neither names is built in BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/bench}"
. bench/kit.sh
bench_default DURATION 10s 1s
THREADS="${THREADS:-2}"

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps --tests installs it)" >&2; exit 1; }
done

targets=()
[ -n "${SERVER:-}" ] || targets+=(zentrovia-executor-server)
[ -n "${BENCH_DASHBOARD:-}" ] || targets+=(bench_dashboard)
if [ "${#targets[@]}" -gt 0 ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXECUTOR_SANITIZE=OFF -DEXECUTOR_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target "${targets[@]}" >/dev/null
fi
SERVER="${SERVER:-$BUILD/bin/zentrovia-executor-server}"
BENCH_DASHBOARD="${BENCH_DASHBOARD:-$BUILD/bin/bench_dashboard}"

. "$(dirname "$0")/nginx_beside.sh"

# The seeded folder, made by bench_dashboard's own seeding (its admin's
# password is "bench password"): its one case that asks from this address
# with no write between the requests (a second case would seed the same
# folder again).
BENCH_STATE_DIR="$work/seeded" EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL="" \
  "$BENCH_DASHBOARD" --benchmark_filter='^BM_State/write_first:0/far:0(/|$)' >"$work/seed.log" 2>&1 ||
  { cat "$work/seed.log" >&2; exit 1; }
grep -q 'BM_State/write_first:0/far:0' "$work/seed.log" || { echo "bench_dashboard ran no seeding case:" >&2; cat "$work/seed.log" >&2; exit 1; }
mkdir -p "$work/fresh"
start_nginx

# The browser's way: If-None-Match with the ETag of the connection's last
# answer (the cookie kept from the command line's headers).
cat >"$work/tagged.lua" <<'LUA'
local tag = '"none"'
request = function()
  local headers = {}
  for k, v in pairs(wrk.headers) do headers[k] = v end
  headers["If-None-Match"] = tag
  return wrk.format(nil, nil, headers)
end
response = function(status, headers, body)
  local t = headers["ETag"] or headers["etag"]
  if t then tag = t end
end
LUA

# One case: the server program on folder $2, signed in by POST $3; prints
# one line of figures.
measure() {
  local label="$1" folder="$2" signin="$3" sport server cookie
  sport="$(free_port)"
  EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL="" "${server_cpu[@]}" "$SERVER" \
    --data "$folder" --port "$sport" >"$work/server-$label.log" 2>&1 &
  server=$!
  pids+=("$server")
  wait_port "$sport"
  curl -s -c "$work/jar-$label" -H 'Content-Type: application/json' \
    -d '{"username": "admin", "password": "bench password"}' "http://127.0.0.1:$sport$signin" >/dev/null
  cookie="$(awk '$6 == "xs" {print $7}' "$work/jar-$label")"
  curl -s -b "xs=$cookie" "http://127.0.0.1:$sport/api/state" >"$work/www/state-$label.json"

  echo "== $label: nginx (1 worker), static file of $(wc -c <"$work/www/state-$label.json") bytes" >&2
  local nginx_rps nginx_304 nginx_tag ours_rps probe_p99 unchanged_rps tagged_rps
  nginx_rps="$(rate "http://127.0.0.1:$nport/state-$label.json")"
  nginx_tag="$(curl -sI "http://127.0.0.1:$nport/state-$label.json" | awk 'tolower($1) == "etag:" {print $2}' | tr -d '\r')"
  echo "== $label: nginx, the same file with its ETag in If-None-Match (304s)" >&2
  nginx_304="$(rate -H "If-None-Match: $nginx_tag" "http://127.0.0.1:$nport/state-$label.json")"
  echo "== $label: executor server, GET /api/state, GET /api/auth on one more connection" >&2
  "${client_cpu[@]}" wrk -t1 -c1 -d"$DURATION" --latency -H "Cookie: xs=$cookie" \
    "http://127.0.0.1:$sport/api/auth" >"$work/probe-$label.out" &
  local probe=$!
  ours_rps="$(rate -H "Cookie: xs=$cookie" "http://127.0.0.1:$sport/api/state")"
  wait "$probe"
  probe_p99="$(awk '$1 == "99%" {print $2}' "$work/probe-$label.out")"
  echo "== $label: executor server, GET /api/state with If-None-Match: *" >&2
  unchanged_rps="$(rate -H "Cookie: xs=$cookie" -H 'If-None-Match: *' "http://127.0.0.1:$sport/api/state")"
  echo "== $label: executor server, GET /api/state with the last answer's ETag" >&2
  tagged_rps="$(rate -s "$work/tagged.lua" -H "Cookie: xs=$cookie" "http://127.0.0.1:$sport/api/state")"
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true

  awk -v l="$label" -v n="$nginx_rps" -v o="$ours_rps" -v p="$probe_p99" -v u="$unchanged_rps" -v t="$tagged_rps" \
    -v n3="$nginx_304" 'BEGIN {
    printf "%-7s nginx %8.0f req/s  executor /api/state %8.0f req/s  ratio %.3f  /api/auth p99 %s  304s %8.0f req/s  with the tag %8.0f req/s  nginx 304s %8.0f req/s  304s/nginx 304s %.3f\n",
      l, n, o, (n > 0 ? o / n : 0), p, u, t, n3, (n3 > 0 ? u / n3 : 0)
  }'
}

measure fresh "$work/fresh" /api/setup
measure seeded "$work/seeded" /api/login
