#!/usr/bin/env bash
# A flood of TradingView alerts: 20 sources, each sent an alert every 120 ms
# (10,000 a minute in all, wrk paced) for FLOOD_S seconds (60 unless told,
# at most 300), each alert a new message (its own counter). FLOOD names the
# alerts:
#   trades (unless told): each buys one contract and sells it again in turn
#     (action, contracts, position and position_size, as TradingView's
#     strategy alerts send them), on the paper account, the server's clock
#     at 10:00 India time on a trading day (libfaketime): every alert
#     decided, journalled, its order placed and filled;
#   positions: each names the position alone (position and position_size,
#     no action or contracts), on the real clock: decided and journalled
#     with no order (an entry that names no leg is refused, and outside
#     market hours the rest expire), the loop's work without the order path.
# Meanwhile a second wrk reads GET /api/auth with a signed-in cookie. Prints
# the alerts sent, answered (and the answers' mean and maximum time) and
# journalled, the orders and fills they made,
# and GET /api/auth's p50, p99 and max (a hold of the event loop shows in
# the max; target below 50 ms).
#   BUILD=build/release bench/tradingview_flood.sh
#   FLOOD=positions bench/tradingview_flood.sh
#   FLOOD_S=300 PROFILE=1 bench/tradingview_flood.sh   # with a perf profile
#   BENCH_QUICK=1 bench/tradingview_flood.sh   # 2 s, to see it run
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/kit.sh
bench_default FLOOD_S 60 2
FLOOD="${FLOOD:-trades}"
[ "$FLOOD_S" -le 300 ] || { echo "FLOOD_S is at most 300" >&2; exit 2; }
case "$FLOOD" in
  trades)
    server_clock="$(mktemp)"
    # Monday 4 January 2027, 10:00 in India (04:30 UTC), running on.
    echo "@2027-01-04 04:30:00" >"$server_clock"
    ;;
  positions) ;;
  *) echo "FLOOD is trades or positions, not $FLOOD" >&2; exit 2 ;;
esac
server_env=(EXECUTOR_FEATURES=tradingview)
. "$(dirname "$0")/serve_admin.sh"
trap 'cleanup; rm -f "${server_clock:-}"' EXIT

secret="a bench secret of twenty chars"
inst='{"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2030-03-28", "lot_size": 75}'
api() { curl -sf -o /dev/null -b "$work/jar" -H 'Content-Type: application/json' -d "$2" "$base$1"; }
api /api/sources/tradingview '{"enabled": true}'
for i in $(seq -w 1 20); do
  api /api/sources/tv "{\"id\": \"tv$i\", \"secret\": \"$secret\", \"tickers\": {\"NIFTY1!\": {\"inst\": $inst}}}"
done
# One connection per wrk thread, each thread one source.
cat >"$work/flood.lua" <<LUA
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("sid", string.format("tv%02d", threads))
end
local n = 0
function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end
function delay() return 120 end
local trades = $([ "$FLOOD" = trades ] && echo true || echo false)
function request()
  n = n + 1
  local long = n % 2 == 1
  -- A trade's order fields, as TradingView's strategy alerts send them.
  local order = trades and ('"action": "' .. (long and "buy" or "sell") .. '", "contracts": "1", ') or ""
  local body = '{"secret": "$secret", "ticker": "NIFTY1!", ' .. order .. '"position": "' ..
               (long and "long" or "flat") .. '", "position_size": "' .. (long and "1" or "0") ..
               '", "price": "22000", "n": ' .. n .. '}'
  return wrk.format(nil, "/hook/tv/" .. sid, nil, body)
end
LUA

if [ -n "${PROFILE:-}" ]; then
  perf record -F 499 -g -p "$pid" -o "$work/perf.data" -- sleep "$FLOOD_S" >/dev/null 2>&1 &
  loops+=($!)
fi
wrk -t20 -c20 -d"${FLOOD_S}s" -s "$work/flood.lua" "$base" >"$work/flood.txt" &
flood=$!
wrk -t1 -c4 -d"${FLOOD_S}s" --latency -H "Cookie: $cookie" "$base/api/auth" >"$work/auth.txt"
wait "$flood"
if [ -n "${PROFILE:-}" ]; then
  wait "${loops[-1]}" || true
  perf report -i "$work/perf.data" --no-children --percent-limit 1.5 --stdio 2>/dev/null | head -120 >"${PROFILE_OUT:-perf-flood.txt}"
  echo "profile: ${PROFILE_OUT:-perf-flood.txt}"
fi

journal() { sqlite3 "$work/data/executor.db" "$1"; }
echo "$FLOOD alerts over ${FLOOD_S} s:"
grep -E "requests in|Requests/sec|Non-2xx|Socket errors" "$work/flood.txt" || true
# The rate is wrk's pacing over the answers' time (20 / (0.12 s + mean answer)):
# the mean answer is the figure under it.
grep -E "^ +Latency +[0-9]" "$work/flood.txt" | awk '{print "alerts answered: mean " $2 ", max " $4}'
echo "alerts journalled: $(journal "SELECT count(*) FROM alerts")" \
  "($(journal "SELECT group_concat(result || ' ' || n, ', ') FROM
                 (SELECT result, count(*) AS n FROM alerts GROUP BY result ORDER BY n DESC)"))"
echo "orders: $(journal "SELECT count(*) FROM orders"), fills: $(journal "SELECT count(*) FROM fills")"
echo "GET /api/auth meanwhile (p50, p99, max; target max < 50 ms):"
grep -E "^ +Latency +[0-9]" "$work/auth.txt" | awk '{print "  max " $4}'
grep -E "^ +(50|99)%" "$work/auth.txt"
grep -E "requests in" "$work/auth.txt"
