#!/usr/bin/env bash
# Postbacks to addresses that are not this executor's: POSTBACKS POSTs
# (20,000 unless told) in MISSES_S seconds (20 unless told; wrk, paced at
# about 1,000 a second) to unknown postback addresses, while
# a second wrk reads GET /api/auth with a signed-in cookie. Prints the
# unknown-address rows written (target: at most 30 in a minute), the
# server's resident memory growth (target below 5 MB) and GET /api/auth's
# latency spread (target p99 below 10 ms).
#   BUILD=build/release bench/postback_misses.sh
#   SERVER=build/dev/bin/zentrovia-executor-server bench/postback_misses.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/serve_admin.sh"
bench_default POSTBACKS 20000 2000
bench_default MISSES_S 20 2

# Each of 16 connections sends one postback every 16 ms and stops at its
# share of POSTBACKS, in turn to the three kinds of unknown address: a broker
# address with a stale secret, an account address of no account, and a path
# that is no full address.
cat >"$work/misses.lua" <<LUA
local n = 0
local per = $POSTBACKS / 16
function setup(thread) end
function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  wrk.body = "order_id=250101000000001&status=COMPLETE&user_id=AB1234&checksum=" .. string.rep("0", 64)
end
function delay() return 16 end
function request()
  n = n + 1
  local kind = n % 3
  if kind == 0 then return wrk.format(nil, "/postback/zerodha/stale" .. n) end
  if kind == 1 then return wrk.format(nil, "/postback/gone" .. (n % 97) .. "/s" .. n) end
  return wrk.format(nil, "/postback/x" .. n)
end
function response(status, headers, body)
  if n >= per then wrk.thread:stop() end
end
LUA

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
before="$(rss)"
wrk -t16 -c16 -d"${MISSES_S}s" -s "$work/misses.lua" "$base" >"$work/misses.txt" &
misses=$!
wrk -t1 -c4 -d"${MISSES_S}s" --latency -H "Cookie: $cookie" "$base/api/auth" >"$work/auth.txt"
wait "$misses"
after="$(rss)"
rows="$(sqlite3 "$work/data/executor.db" "SELECT count(*) FROM traffic WHERE status='unknown_address'")"
echo "postbacks to unknown addresses:"
grep -E "requests in|Requests/sec|Non-2xx" "$work/misses.txt" || true
echo "unknown-address rows written: $rows (target <= 30 a minute)"
echo "resident memory: ${before} kB -> ${after} kB, growth $(((after - before))) kB (target < 5120 kB)"
echo "GET /api/auth meanwhile:"
sed -n '/Latency Distribution/,/99%/p' "$work/auth.txt"
