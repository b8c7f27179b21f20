#!/usr/bin/env bash
# Bursts of test alerts at once while GET /api/auth is read: ROUNDS rounds
# (5 unless told) of BURST test alerts (200 unless told) sent together on as
# many connections (one curl run), each for one lot more than the one before
# (one paper order each), a round every PAUSE_S seconds (2 unless told).
# Meanwhile wrk reads /api/auth with a signed-in cookie over the whole run
# on connections it keeps alive, and a probe asks it on a fresh connection
# every PROBE_MS milliseconds (20 unless told; one curl each, so a new
# connection must be accepted, read and answered between the decisions).
# Prints each round's time to its last answer, /api/auth's p50, p99 and max
# on the kept connections, and the fresh probes' count, p50 and max inside
# the bursts and outside them: a hold of the event loop shows in the maxima
# (target below 50 ms).
#   SERVER=build/release/bin/zentrovia-executor-server bench/alert_burst.sh
#   BURST=1000 ROUNDS=2 bench/alert_burst.sh
#   BENCH_QUICK=1 bench/alert_burst.sh   # one round of 20, to see it run
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/kit.sh"
bench_default BURST 200 20
bench_default ROUNDS 5 1
bench_default PAUSE_S 2 1
PROBE_MS="${PROBE_MS:-20}"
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
  echo "$t0 $t1" >>"$work/windows"
  echo "round $((sent / BURST + 1)): $(grep -c '^200$' "$work/codes") of $BURST answered 200," \
    "last answer after $(((t1 - t0) / 1000000)) ms"
  sent=$((sent + BURST))
}

run_s=$((ROUNDS * PAUSE_S + 2))
wrk -t1 -c4 -d"${run_s}s" --latency -H "Cookie: $cookie" "$base/api/auth" >"$work/auth.txt" &
reader=$!
# Each probe: its start (ns of the wall clock) and its seconds, fresh connection.
probe() {
  local s
  while :; do
    s="$(date +%s%N)"
    echo "$s $(curl -s -o /dev/null -H "Cookie: $cookie" -w '%{time_total}' "$base/api/auth")"
    sleep "$(awk -v ms="$PROBE_MS" 'BEGIN {print ms / 1000}')"
  done >"$work/probes"
}
probe &
loops+=($!)
: >"$work/windows"
sleep 1
for ((r = 0; r < ROUNDS; r++)); do
  start=$SECONDS
  burst
  left=$((PAUSE_S - (SECONDS - start)))
  [ "$left" -gt 0 ] && sleep "$left"
done
wait "$reader"
kill "${loops[-1]}" 2>/dev/null || true
# A probe is inside a burst when it began between a round's first send and
# its last answer.
awk 'NR == FNR {a[NR] = $1; b[NR] = $2; n = NR; next}
     {inside = 0; for (i = 1; i <= n; i++) if ($1 >= a[i] && $1 <= b[i]) inside = 1
      print (inside ? "in" : "out"), $2 * 1000}' "$work/windows" "$work/probes" >"$work/probe_ms"
echo "GET /api/auth on a fresh connection every ${PROBE_MS} ms (count, p50, max in ms):"
for w in in out; do
  awk -v w="$w" '$1 == w {print $2}' "$work/probe_ms" | sort -n |
    awk -v w="$w" '{a[NR] = $1} END {printf "  %s the bursts: %d probes, p50 %.2f, max %.2f\n",
      (w == "in" ? "inside" : "outside"), NR, NR ? a[int((NR + 1) / 2)] : 0, NR ? a[NR] : 0}'
done
echo "GET /api/auth meanwhile (p50, p99, max; target max < 50 ms):"
grep -E "^ +Latency +[0-9]" "$work/auth.txt" | awk '{print "  max " $4}'
grep -E "^ +(50|99)%" "$work/auth.txt"
grep -E "requests in" "$work/auth.txt"
