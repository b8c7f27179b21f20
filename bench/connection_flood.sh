#!/usr/bin/env bash
# Connections from 40 loopback addresses (127.0.0.2-41), CONNS of them (10,000
# unless told, at most 10,000), held for FLOOD_S seconds (45 unless told, at
# most 120), while an outside sender at 127.0.0.50 asks GET /api/auth every
# 0.2 s on a fresh connection. FLOOD names the flood:
#   slow (unless told): each asks /app.js and never reads, its socket
#     paused: the answers' pace frees their slots, and their answers share
#     one copy of the file;
#   idle: each keeps its connection alive, asking GET /api/auth every 4 s:
#     an address holds no more than its share, and a newcomer takes an idle
#     connection's slot when the slots are full.
# Prints the server's descriptors and RSS every 5 s, its peak RSS and what
# the outside sender got (target: every answer 200).
#   BUILD=build/release bench/connection_flood.sh
#   FLOOD=idle bench/connection_flood.sh
#   BENCH_QUICK=1 bench/connection_flood.sh   # 200 connections for 10 s, to see it run
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/serve_admin.sh"
bench_default CONNS 10000 200
bench_default FLOOD_S 45 10
FLOOD="${FLOOD:-slow}"
[ "$CONNS" -le 10000 ] || { echo "CONNS is at most 10000" >&2; exit 2; }
[ "$FLOOD_S" -le 120 ] || { echo "FLOOD_S is at most 120" >&2; exit 2; }

sender() {
  # From the third second, when the flood is in, to two before its end.
  local until=$((SECONDS + FLOOD_S - 2))
  sleep 3
  while [ $SECONDS -lt $until ]; do
    curl -s -o /dev/null -m 10 -w '%{http_code}\n' --interface 127.0.0.50 "$base/api/auth" || true
    sleep 0.2
  done | sort | uniq -c >"$work/sender.txt"
}
sender &
loops+=($!)
node bench/connection_flood.js "$port" "$pid" "$FLOOD" "$CONNS" "$FLOOD_S"
wait "${loops[-1]}"
echo "the outside sender got (count, status; 000: no answer):"
cat "$work/sender.txt"
echo "refusals the server logged: $(grep -c 'refusing connections' "$work/server.log" || true)"
