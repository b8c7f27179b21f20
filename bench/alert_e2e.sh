#!/usr/bin/env bash
# A test alert over HTTP to a filled paper position, as the day's orders on
# the paper account grow: POST /api/test-alert on one keep-alive connection
# (one curl run for the alerts up to each mark and one for its sample),
# each for one lot more than the one before (one order each), each timed
# from sending to the whole answer. Prints p50/p99 of the SAMPLE alerts sent once the day holds
# each count of MARKS orders, and the server's CPU time per alert over them
# (steadier than the wall time on a busy machine). Then TEN_ROUNDS rounds of
# ten test alerts sent at once over ten connections kept alive from before
# the first round (bench/ten_alerts.js), TEN_GAP_MS apart and then back to
# back: p50 and max of the time from the round's start to its last answer,
# and of the time from its first alert received to its last fill, both read
# from the store (an answer may come before its order is filled).
#   SERVER=build/release/bin/zentrovia-executor-server MARKS="100 1000 5000" bench/alert_e2e.sh
#   BENCH_QUICK=1 bench/alert_e2e.sh   # 10 orders, two rounds of ten, to see it run
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/kit.sh"
bench_default MARKS "100 1000 5000" 10
bench_default SAMPLE 100 10
bench_default TEN_ROUNDS 20 2
. "$(dirname "$0")/serve_admin.sh"
. "$(dirname "$0")/test_alerts.sh"

fut='{\"exch\": \"NFO\", \"symbol\": \"NIFTY\", \"type\": \"FUT\", \"expiry\": \"2031-03-27\", \"lot_size\": 75}'
sent=0
# send COUNT: COUNT test alerts, each one lot more than the one before, in
# one curl run (so on one kept-alive connection); their milliseconds go to
# $work/ms, one a line. Ends the script with the answer on a non-200.
send() {
  local k n=0 code took
  test_alert_conf $((sent + 1)) "$1" '%{http_code} %{time_total}\n'
  curl -s -K "$work/alerts.conf" >"$work/codes"
  : >"$work/ms"
  while read -r code took; do
    k=$((sent + 1))
    if [ "$code" != 200 ]; then
      echo "test alert $sent: $code $(head -c 300 "$work/answer.$k")" >&2
      exit 1
    fi
    rm -f "$work/answer.$k"
    echo "$took" | awk '{printf "%.3f\n", $1 * 1000}' >>"$work/ms"
    sent=$k
    n=$((n + 1))
  done <"$work/codes"
  [ "$n" -eq "$1" ] || { echo "curl answered $n of $1 test alerts" >&2; exit 1; }
}
tick="$(getconf CLK_TCK)"
# The server's user and system CPU in milliseconds (fields 14 and 15 of its
# stat, counted after the name in parentheses).
cpu_ms() { sed 's/.*) //' "/proc/$pid/stat" | awk -v t="$tick" '{printf "%.3f", ($12 + $13) * 1000 / t}'; }

for mark in $MARKS; do
  [ "$sent" -lt "$mark" ] && send $((mark - sent))
  c0="$(cpu_ms)"
  send "$SAMPLE"
  c1="$(cpu_ms)"
  sort -n "$work/ms" | awk -v mark="$mark" -v sample="$SAMPLE" -v c0="$c0" -v c1="$c1" '
    { v[NR] = $1 }
    function q(p,  i) { i = int(p * NR) + 1; if (i > NR) i = NR; return v[i] }
    END { printf "%6d orders of the day: p50 %6.2f ms  p99 %6.2f ms  server CPU %5.2f ms per alert  (%d alerts)\n",
            mark, q(0.5), q(0.99), (c1 - c0) / sample, sample }'
done

# last_fills FILE: per round of FILE (bench/ten_alerts.js's lines), the
# milliseconds from the round's first alert received to its last fill, both
# as the store keeps them (alerts.received_at, fills.ts, to the millisecond);
# "unfilled" when an order of the round had no fill when asked. (Decided
# while the round before is still filling, an alert may need no order of
# its own, or two.)
last_fills() {
  local ms ids list
  while read -r ms ids; do
    list="'$(echo "$ids" | sed "s/,/','/g")'"
    sqlite3 "$work/data/executor.db" "
      SELECT CASE WHEN COUNT(f.order_ref) < COUNT(DISTINCT o.order_ref) THEN 'unfilled'
                  ELSE printf('%.3f', (julianday(MAX(f.ts)) - julianday(MIN(a.received_at))) * 86400000) END
      FROM alerts a JOIN orders o ON o.alert_id = a.id LEFT JOIN fills f ON f.order_ref = o.order_ref
      WHERE a.id IN ($list)"
  done <"$1"
}
# ten_at_once LABEL GAP_MS: TEN_ROUNDS rounds, GAP_MS apart (0: back to back).
ten_at_once() {
  node bench/ten_alerts.js "$base" "$cookie" $((sent + 1)) "$TEN_ROUNDS" "$2" >"$work/ten"
  sent=$((sent + 10 * TEN_ROUNDS))
  # Until every order of the rounds is filled, for at most 5 s.
  local all tries=0
  all="'$(awk '{ print $2 }' "$work/ten" | paste -sd, | sed "s/,/','/g")'"
  while [ "$tries" -lt 50 ] && [ "$(sqlite3 "$work/data/executor.db" "SELECT COUNT(*) FROM orders o
          WHERE o.alert_id IN ($all) AND NOT EXISTS (SELECT 1 FROM fills f WHERE f.order_ref = o.order_ref)")" != 0 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  last_fills "$work/ten" >"$work/fills"
  awk '{ print $1 }' "$work/ten" | sort -n >"$work/answers"
  sort -n "$work/fills" | awk -v label="$1" -v rounds="$TEN_ROUNDS" -v answers="$work/answers" '
    /unfilled/ { unfilled++; next }
    { v[++n] = $1 }
    END {
      while ((getline a < answers) > 0) w[++m] = a
      printf "ten at once, %s: last answer p50 %6.2f ms  max %6.2f ms;  first receipt to last fill (store times) p50 %6.2f ms  max %6.2f ms  (%d rounds, %d unfilled)\n",
        label, w[int(m / 2) + 1], w[m], v[int(n / 2) + 1], v[n], rounds, unfilled
    }'
}

if [ "$TEN_ROUNDS" -gt 0 ]; then
  ten_at_once "rounds apart" "${TEN_GAP_MS:-300}"
  ten_at_once "back to back" 0
fi
