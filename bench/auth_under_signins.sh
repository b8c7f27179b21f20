#!/usr/bin/env bash
# GET /api/auth with a signed-in cookie under wrk while password sign-ins
# (PBKDF2, on the blocking pool) run four at a time: the hashes must not hold
# up the event loop. Prints wrk's latency spread; target p99 below 10 ms.
#   BUILD=build/release SECONDS_RUN=10 bench/auth_under_signins.sh
#   SERVER=build/dev/bin/zentrovia-executor-server HASHERS=0 bench/auth_under_signins.sh (no sign-ins, for comparison)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/release}"
RUN_S="${SECONDS_RUN:-10}"
server="${SERVER:-}"
if [ -z "$server" ]; then  # SERVER: a program already built
  . scripts/ccache-env
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-2}" --target zentrovia-executor-server >/dev/null
  server="$BUILD/bin/zentrovia-executor-server"
fi

export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
unset EXECUTOR_PORT EXECUTOR_BIND EXECUTOR_DATA EXECUTOR_TLS EXECUTOR_LINK_KEY

work="$(mktemp -d)"
pid=""
hashers=()
cleanup() {
  for h in "${hashers[@]}"; do kill "$h" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/free_port.sh"
port="$(free_port)"
base="http://127.0.0.1:$port"
"$server" --data "$work/data" --port "$port" >"$work/server.log" 2>&1 &
pid=$!
until curl -sf -o /dev/null "$base/api/auth"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done

pw='bench password 1'
curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/setup"
cookie="xs=$(awk '$6 == "xs" {print $7}' "$work/jar")"

# Four sign-in loops with the right password (successes never reach the
# failure limit), each one hash at a time.
for ((i = 0; i < ${HASHERS:-4}; i++)); do
  ( while :; do curl -s -o /dev/null -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/login"; done ) &
  hashers+=($!)
done
sleep 1
wrk -t2 -c16 -d"${RUN_S}s" --latency -H "Cookie: $cookie" "$base/api/auth"
