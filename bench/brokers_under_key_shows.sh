#!/usr/bin/env bash
# GET /api/brokers with a signed-in cookie under wrk while four remote
# account-key requests (each a PBKDF2 password check on the blocking pool)
# run back to back: the hashes must not hold up the event loop. Prints wrk's
# latency spread; targets p99 below 10 ms and no answer slower than 20 ms
# (wrk's Max: a loop stall shows there).
#   BUILD=build/release SECONDS_RUN=10 bench/brokers_under_key_shows.sh
#   SERVER=build/dev/bin/zentrovia-executor-server SHOWS=0 bench/brokers_under_key_shows.sh (no key shows)
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/serve_admin.sh"
bench_default SHOWS 4 1

json='Content-Type: application/json'
curl -sf -o /dev/null -b "$work/jar" -H "$json" \
  -d '{"account_ref": "acc_bench", "broker": "zerodha", "creds": {"api_key": "k", "api_secret": "s"}}' "$base/api/accounts"
# A remote browser (another client address) signs in; its key shows need the password.
curl -sf -o /dev/null --interface 127.0.0.2 -c "$work/remote" -H "$json" \
  -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/login"
curl -sf -o /dev/null --interface 127.0.0.2 -b "$work/remote" -H "$json" -d "{\"password\": \"$pw\"}" \
  "$base/api/accounts/acc_bench/keys" || { echo "the key show was refused" >&2; exit 1; }

# Four loops of key shows with the right password (successes never reach the
# failure limit), each one hash at a time.
for ((i = 0; i < $SHOWS; i++)); do
  ( while :; do
      curl -s -o /dev/null --interface 127.0.0.2 -b "$work/remote" -H "$json" -d "{\"password\": \"$pw\"}" \
        "$base/api/accounts/acc_bench/keys"
    done ) &
  loops+=($!)
done
sleep 1
wrk -t2 -c16 -d"${RUN_S}s" --latency -H "Cookie: $cookie" "$base/api/brokers"
