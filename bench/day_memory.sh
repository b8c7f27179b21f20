#!/usr/bin/env bash
# Whether a trading day's memory goes with the day: the server on a fresh
# folder, its clock (libfaketime, read from a file) on a Monday morning in
# India, takes ALERTS test alerts on the paper account (20,000 unless told;
# one order each, each alert one lot more than the one before, 1,000 to a
# kept-alive curl run), then the clock moves to the next morning and one
# more test alert makes the new day's first save. Prints the server's
# resident memory and its anonymous part (VmRSS, RssAnon) at the start, as
# the day grows, at its end and 5 s after the next day's first alert.
# Target: back within 10 MB of the start's resident memory.
# The targets zentrovia-executor-server and real_timerfd built first:
#   SERVER=build/release/bin/zentrovia-executor-server ALERTS=50000 bench/day_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

ALERTS="${ALERTS:-20000}"
CHUNK=1000
FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
clock="$(mktemp)"
# set_clock DAY: 10:00 India time (04:30 UTC) on DAY, running on from there.
set_clock() { echo "@$1 04:30:00" >"$clock"; }
set_clock 2027-01-04
# The server's timerfd calls are kept from libfaketime, which shifts their
# deadlines (tests/support/clock/real_timerfd.cpp): from the server's build.
timers="$(dirname "${SERVER:-${BUILD:-build/release}/bin/zentrovia-executor-server}")/../lib/real_timerfd.so"
[ -f "$timers" ] || { echo "$timers is missing: build the target real_timerfd" >&2; exit 1; }
server_env=(LD_PRELOAD="$timers:$FAKETIME_LIB" FAKETIME_TIMESTAMP_FILE="$clock" FAKETIME_CACHE_DURATION=1
  FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=UTC)
. "$(dirname "$0")/serve_admin.sh"
. "$(dirname "$0")/test_alerts.sh"
trap 'cleanup; rm -f "$clock"' EXIT

fut='{\"exch\": \"NFO\", \"symbol\": \"NIFTY\", \"type\": \"FUT\", \"expiry\": \"2031-03-27\", \"lot_size\": 75}'
sent=0
# send COUNT: COUNT test alerts on one kept-alive connection; ends the
# script on an answer other than 200.
send() {
  test_alert_conf $((sent + 1)) "$1" '%{http_code}\n'
  curl -s -K "$work/alerts.conf" >"$work/codes"
  if [ "$(grep -c '^200$' "$work/codes")" -ne "$1" ]; then
    echo "test alerts $((sent + 1))..$((sent + $1)): $(sort "$work/codes" | uniq -c | tr '\n' ' ')" >&2
    head -c 300 "$work/answer.$((sent + $1))" >&2
    exit 1
  fi
  rm -f "$work"/answer.*
  sent=$((sent + $1))
}
# show LABEL: the server's resident memory and its anonymous part, in MB.
show() {
  awk -v label="$1" '/^VmRSS/ {rss = $2} /^RssAnon/ {anon = $2}
    END {printf "%-34s RSS %7.1f MB  anonymous %7.1f MB\n", label, rss / 1024, anon / 1024}' "/proc/$pid/status"
}

sleep 5
show "start"
while [ "$sent" -lt "$ALERTS" ]; do
  n=$((ALERTS - sent < CHUNK ? ALERTS - sent : CHUNK))
  send "$n"
  [ $((sent % 10000)) -eq 0 ] && [ "$sent" -lt "$ALERTS" ] && show "$sent orders of the day"
done
sleep 5
show "$sent orders, end of the day"
set_clock 2027-01-05
sleep 2
# The day's sign-in ended with it.
curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/login"
cookie="xs=$(awk '$6 == "xs" {print $7}' "$work/jar")"
send 1
sleep 5
show "next day, after its first alert"
