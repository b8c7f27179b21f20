#!/usr/bin/env bash
# The start and the first dashboard state against the store's history: for
# each size of SIZES (orders, with their fills, an alert and a traffic row
# for every two; bench/seed_history.sh), the time from exec to the first
# answered GET /local/status (median of RUNS starts), then after a sign-in
# the first GET /api/state and the next one. Each program of SERVERS runs on
# the same folder in turn; the first start of a program that keeps more on
# the file than the one before it may do that work once, so it is shown on
# its own.
# KEEP names a folder where the seeded data folders stay, to be measured
# again by a later run without seeding them again.
#   SERVERS="base/bin/zentrovia-executor-server build/release/bin/zentrovia-executor-server" \
#   SIZES="1000 100000 1000000" KEEP=/tmp/history bench/history_start.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/kit.sh"
bench_default SIZES "1000 100000" 1000
bench_default RUNS 3 1
SERVERS="${SERVERS:-build/release/bin/zentrovia-executor-server}"

. "$(dirname "$0")/status_start.sh"
pw='bench password 1'
start() { start_status "$1" "$2"; }
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
# Milliseconds of one GET /api/state with the session of $work/jar.
state_ms() {
  curl -s -o /dev/null -b "$work/jar" -w '%{time_total}' "http://127.0.0.1:$port/api/state" |
    awk '{printf "%.1f", $1 * 1000}'
}

first="${SERVERS%% *}"
for size in $SIZES; do
  data="${KEEP:-$work}/data-$size"
  if [ ! -e "$data/seeded" ]; then
    rm -rf "$data"
    start "$first" "$data"
    curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" \
      "http://127.0.0.1:$port/api/setup"
    stop
    t0="$(now_ms)"
    bench/seed_history.sh "$data/executor.db" "$size"
    touch "$data/seeded"
    echo "== $size orders: seeded in $(( $(now_ms) - t0 )) ms" >&2
  fi
  echo "== $size orders: $(du -m "$data/executor.db" | cut -f1) MB" >&2
  for server in $SERVERS; do
    times=()
    start "$server" "$data"
    once="$took"
    stop
    for ((r = 0; r < RUNS; r++)); do
      start "$server" "$data"
      times+=("$took")
      [ "$r" -lt $((RUNS - 1)) ] && stop
    done
    curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" \
      "http://127.0.0.1:$port/api/login"
    s1="$(state_ms)"
    s2="$(state_ms)"
    stop
    median="$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
    printf '%-9s orders  %-60s  first start %5s ms, then median %5s ms (%s)  first /api/state %7s ms, next %6s ms\n' \
      "$size" "$server" "$once" "$median" "${times[*]}" "$s1" "$s2"
  done
done
