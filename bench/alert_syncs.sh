#!/usr/bin/env bash
# The file syncs an alert costs: the server runs under strace counting
# fdatasync and fsync calls on every thread, and COUNT alerts of each kind
# are sent one after another: test alerts over HTTP on the paper account
# (each one lot more than the one before, so each makes one order and its
# fill), then TradingView alerts that buy and sell one contract in turn (each
# an order and its fill), the server's clock at 10:00 India time on a trading
# day (libfaketime), since TradingView's alerts trade only in market hours.
# Prints the syncs per alert of each kind and how the TradingView alerts
# ended.
#   SERVER=build/release/bin/zentrovia-executor-server bench/alert_syncs.sh
#   BENCH_QUICK=1 bench/alert_syncs.sh   # 5 of each, to see it run
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/kit.sh"
bench_default COUNT 50 5
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }
traced="$(mktemp)"
BUILD="${BUILD:-build/release}"
bench_program SERVER zentrovia-executor-server real_timerfd
program="$SERVER"
wrapper="$(mktemp)"
printf '#!/bin/sh\nexec strace -f -qq -e trace=fdatasync,fsync -o %s %s "$@"\n' "$traced" "$program" >"$wrapper"
chmod +x "$wrapper"
SERVER="$wrapper"
server_program="$program"
server_env=(EXECUTOR_FEATURES=tradingview)
server_clock="$(mktemp)"
# Monday 4 January 2027, 10:00 in India (04:30 UTC), running on.
echo "@2027-01-04 04:30:00" >"$server_clock"
. "$(dirname "$0")/serve_admin.sh"
# strace's own child is the server.
trap 'pkill -P "$pid" 2>/dev/null || true; cleanup; rm -f "$traced" "$wrapper" "$server_clock"' EXIT

syncs() { grep -cE 'f(data)?sync\(' "$traced" || true; }
api() { curl -sf -o /dev/null -b "$work/jar" -H 'Content-Type: application/json' -d "$2" "$base$1"; }
fut='{"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2031-03-27", "lot_size": 75}'
secret="a bench secret of twenty chars"
api /api/sources/tradingview '{"enabled": true}'
api /api/sources/tv "{\"id\": \"tv01\", \"secret\": \"$secret\", \"tickers\": {\"NIFTY1!\": {\"inst\": $fut}}}"
# One of each first: the strategies and the symbol's first quote are made once.
api /api/test-alert "{\"inst\": $fut, \"target_lots\": 1}"
n=0
tv() {
  n=$((n + 1))
  local action position size
  if [ $((n % 2)) -eq 1 ]; then action=buy position=long size=1; else action=sell position=flat size=0; fi
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"secret\": \"$secret\", \"ticker\": \"NIFTY1!\", \"action\": \"$action\", \"contracts\": \"1\", \"position\": \"$position\", \"position_size\": \"$size\", \"price\": \"22000\", \"n\": $n}" \
    "$base/hook/tv/tv01"
}
tv
sleep 1
s0="$(syncs)"
for ((k = 2; k <= COUNT + 1; k++)); do api /api/test-alert "{\"inst\": $fut, \"target_lots\": $k}"; done
sleep 1
s1="$(syncs)"
for ((k = 1; k <= COUNT; k++)); do tv; done
sleep 1
s2="$(syncs)"
awk -v a="$s0" -v b="$s1" -v c="$s2" -v n="$COUNT" \
  'BEGIN { printf "syncs per test alert %.2f, per TradingView alert %.2f (%d of each)\n", (b - a) / n, (c - b) / n, n }'
echo "TradingView alerts: $(sqlite3 "$work/data/executor.db" "SELECT group_concat(result || ' ' || n, ', ')
  FROM (SELECT result, count(*) AS n FROM alerts WHERE source LIKE 'tv%' GROUP BY result ORDER BY n DESC)")"
