#!/usr/bin/env bash
# Whether a trading day's memory goes with the day: the server on a fresh
# folder, its clock (libfaketime, read from a file) on a Monday morning in
# India, takes ALERTS test alerts on the paper account (20,000 unless told;
# one order each, each alert one lot more than the one before, 1,000 to a
# kept-alive curl run), then the clock moves to the next morning and one
# more test alert makes the new day's first save. Prints the server's
# resident memory and its anonymous part (VmRSS, RssAnon) at the start, as
# the day grows, at its end and SETTLE_S seconds (5 unless told) after the
# next day's first alert.
# Target: back within 10 MB of the start's resident memory.
#   SERVER=build/release/bin/zentrovia-executor-server ALERTS=50000 bench/day_memory.sh
# (a SERVER built already needs the target real_timerfd of its build too)
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/kit.sh"
bench_default ALERTS 20000 200
# The seconds given the server to settle before each figure.
bench_default SETTLE_S 5 1
CHUNK=1000
server_clock="$(mktemp)"
# set_clock DAY: 10:00 India time (04:30 UTC) on DAY, running on from there.
set_clock() { echo "@$1 04:30:00" >"$server_clock"; }
set_clock 2027-01-04
. "$(dirname "$0")/serve_admin.sh"
. "$(dirname "$0")/test_alerts.sh"
trap 'cleanup; rm -f "$server_clock"' EXIT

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

sleep "$SETTLE_S"
show "start"
while [ "$sent" -lt "$ALERTS" ]; do
  n=$((ALERTS - sent < CHUNK ? ALERTS - sent : CHUNK))
  send "$n"
  [ $((sent % 10000)) -eq 0 ] && [ "$sent" -lt "$ALERTS" ] && show "$sent orders of the day"
done
sleep "$SETTLE_S"
show "$sent orders, end of the day"
set_clock 2027-01-05
sleep 2
# The day's sign-in ended with it.
curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/login"
cookie="xs=$(awk '$6 == "xs" {print $7}' "$work/jar")"
send 1
sleep "$SETTLE_S"
show "next day, after its first alert"
