#!/usr/bin/env bash
# Start-up of the release server program: the time from starting it on an
# empty data folder to its first answered GET /local/status (median of RUNS
# runs; target below 300 ms), then its resident memory 10 s after a start
# with nothing to do (target below 25 MB).
#   RUNS=10 BUILD=build/release bench/server_start.sh
# SERVER=path runs that server program, built already; IDLE_S changes the
# 10 s before the memory is read.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/release}"
. bench/kit.sh
bench_default RUNS 10 2
bench_default IDLE_S 10 1
bench_program SERVER zentrovia-executor-server
server="$SERVER"

# No lookups outside this machine while starting.
export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
unset EXECUTOR_PORT EXECUTOR_BIND EXECUTOR_DATA EXECUTOR_TLS

. "$(dirname "$0")/status_start.sh"

# Starts the server on a fresh folder: start_status's figures.
start_once() { start_status "$server" "$work/data-$1"; }

times=()
for i in $(seq "$RUNS"); do
  start_once "$i"
  times+=("$took")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
done
median="$(bench_median "${times[@]}")"
echo "start to first /local/status: median ${median} ms over $RUNS runs (${times[*]}); target < 300 ms"

start_once idle
sleep "$IDLE_S"
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
echo "resident memory $IDLE_S s after start: $(( rss_kb / 1024 )) MB (${rss_kb} kB); target < 25 MB"
# Where it sits: a growth of the program's own pages most often means code a
# start runs outside the release link's code order (scripts/text-order).
awk -v program="$(realpath "$server")" '
  /^[0-9a-f]+-[0-9a-f]+ / { file = $6 }
  /^Rss:/ { rss = $2 }
  /^Anonymous:/ {
    anon += $2
    if (file == program) own += rss - $2; else if (file ~ /^\//) libs += rss - $2
  }
  END { printf "of which anonymous %d kB, the program file %d kB, other files %d kB\n", anon, own, libs }
' "/proc/$pid/smaps"
