#!/usr/bin/env bash
# Bursts of test alerts at once while GET /api/auth is read: ROUNDS rounds
# (5 unless told) of BURST test alerts (200 unless told) sent together on as
# many connections (one curl run), each for one lot more than the one before
# (one paper order each), a round every PAUSE_S seconds (2 unless told).
# Meanwhile wrk reads /api/auth with a signed-in cookie over the whole run.
# Prints each round's time to its last answer and /api/auth's p50, p99 and
# max: a hold of the event loop shows in the max (target below 50 ms).
#   SERVER=build/release/bin/zentrovia-executor-server bench/alert_burst.sh
#   BURST=1000 ROUNDS=2 bench/alert_burst.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BURST="${BURST:-200}"
ROUNDS="${ROUNDS:-5}"
PAUSE_S="${PAUSE_S:-2}"
. "$(dirname "$0")/serve_admin.sh"

fut='{\"exch\": \"NFO\", \"symbol\": \"NIFTY\", \"type\": \"FUT\", \"expiry\": \"2031-03-27\", \"lot_size\": 75}'
sent=0
# burst: BURST test alerts at once; the round's milliseconds go to $work/rounds.
burst() {
  local k t0 t1
  : >"$work/burst.conf"
  for ((k = sent + 1; k <= sent + BURST; k++)); do
    [ "$k" -gt $((sent + 1)) ] && echo next >>"$work/burst.conf"
    printf '%s\n' "url = \"$base/api/test-alert\"" "cookie = \"$cookie\"" \
      'header = "Content-Type: application/json"' \
      "data = \"{\\\"inst\\\": $fut, \\\"target_lots\\\": $k}\"" \
      'output = "/dev/null"' 'write-out = "%{http_code}\n"' >>"$work/burst.conf"
  done
  t0="$(date +%s%N)"
  curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max "$BURST" -K "$work/burst.conf" \
    >"$work/codes" 2>/dev/null || true
  t1="$(date +%s%N)"
  echo "round $((sent / BURST + 1)): $(grep -c '^200$' "$work/codes") of $BURST answered 200," \
    "last answer after $(((t1 - t0) / 1000000)) ms"
  sent=$((sent + BURST))
}

run_s=$((ROUNDS * PAUSE_S + 2))
wrk -t1 -c4 -d"${run_s}s" --latency -H "Cookie: $cookie" "$base/api/auth" >"$work/auth.txt" &
reader=$!
sleep 1
for ((r = 0; r < ROUNDS; r++)); do
  start=$SECONDS
  burst
  left=$((PAUSE_S - (SECONDS - start)))
  [ "$left" -gt 0 ] && sleep "$left"
done
wait "$reader"
echo "GET /api/auth meanwhile (p50, p99, max; target max < 50 ms):"
grep -E "^ +Latency +[0-9]" "$work/auth.txt" | awk '{print "  max " $4}'
grep -E "^ +(50|99)%" "$work/auth.txt"
grep -E "requests in" "$work/auth.txt"
