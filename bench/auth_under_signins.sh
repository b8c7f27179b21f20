#!/usr/bin/env bash
# GET /api/auth with a signed-in cookie under wrk while password sign-ins
# (PBKDF2, on the blocking pool) run four at a time: the hashes must not hold
# up the event loop. Prints wrk's latency spread; target p99 below 10 ms.
#   BUILD=build/release SECONDS_RUN=10 bench/auth_under_signins.sh
#   SERVER=build/dev/bin/zentrovia-executor-server HASHERS=0 bench/auth_under_signins.sh (no sign-ins, for comparison)
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/serve_admin.sh"
bench_default HASHERS 4 1

# Four sign-in loops with the right password (successes never reach the
# failure limit), each one hash at a time.
for ((i = 0; i < $HASHERS; i++)); do
  ( while :; do curl -s -o /dev/null -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/login"; done ) &
  loops+=($!)
done
sleep 1
wrk -t2 -c16 -d"${RUN_S}s" --latency -H "Cookie: $cookie" "$base/api/auth"
