#!/usr/bin/env bash
# Adds a trading history to an executor's store: ORDERS orders spread over
# the past year (a fill each), an alert and a traffic row for every two of
# them, on the paper account and 20 strategies. Rows are about the size a
# real day writes. Made for bench/history_start.sh; one sqlite3 run, one
# transaction.
#   bench/seed_history.sh DATA/executor.db ORDERS
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DATA/executor.db ORDERS" >&2; exit 2; }
db="$1" orders="$2"
case "$orders" in '' | *[!0-9]*) echo "ORDERS must be a number: $orders" >&2; exit 2 ;; esac
[ -f "$db" ] || { echo "no store at $db" >&2; exit 1; }

# Times are microseconds of the wall clock in +05:30, written as ISO times
# with their offset; the orders are one step apart over the 365 days.
sqlite3 -bail "$db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
BEGIN;
CREATE TEMP TABLE text(inst, msg, start_us, start);
INSERT INTO text
SELECT '{"exch": "NFO", "symbol": "NIFTY", "type": "CE", "expiry": "2026-01-29", "strike": "24500", "lot_size": 75}',
       '{"strategy": "s0", "legs": [{"symbol": "NIFTY", "type": "CE", "strike": 24500, "expiry": "2026-01-29", "target_lots": 1}], "note": "'
         || replace(hex(zeroblob(150)), '0', 'x') || '"}',
       start_us,
       strftime('%Y-%m-%dT%H:%M:%S', start_us / 1000000, 'unixepoch')
         || printf('.%06d', start_us % 1000000) || '+05:30'
FROM (SELECT CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER)
               + 19800000000 - 365 * 86400000000 AS start_us);
CREATE TEMP TABLE seed AS
WITH RECURSIVE
  c(start_us, step_us) AS (SELECT start_us, 365 * 86400000000 / max($orders, 1) FROM text),
  n(i) AS (SELECT 0 WHERE $orders > 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $orders)
SELECT i, 's' || (i % 20) AS sid, CASE WHEN i % 2 = 0 THEN 'buy' ELSE 'sell' END AS side,
       strftime('%Y-%m-%dT%H:%M:%S', (start_us + step_us * i) / 1000000, 'unixepoch')
         || printf('.%06d', (start_us + step_us * i) % 1000000) || '+05:30' AS at
FROM n, c;
WITH RECURSIVE s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s WHERE k < 19)
INSERT OR IGNORE INTO strategies(id, name, source, code, settings, created_at)
SELECT 's' || k, 'Strategy ' || k, 'zentrovia', 'C' || k, '{}', start FROM s, text;
INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg)
SELECT 'h' || i, 'zentrovia', 'entry', sid, at, 'traded', 'ok', '{}', msg
FROM seed, text WHERE i % 2 = 0 ORDER BY i;
INSERT INTO traffic(ts, channel, direction, platform, source, strategy, kind, status, alert_id, detail, size)
SELECT at, 'websocket', 'in', 'zentrovia', 'zentrovia', sid, 'signal', 'ok', 'h' || i, msg, length(msg)
FROM seed, text WHERE i % 2 = 0 ORDER BY i;
INSERT INTO orders(order_ref, alert_id, strategy, account_ref, inst_key, inst, side, qty, price, product, tag,
                   purpose, status, broker_order_id, filled_qty, avg_price, message, created_at, sent_at,
                   updated_at, applied_qty, group_id)
SELECT 'ho' || i, 'h' || (i - i % 2), sid, 'P1', 'NFO:NIFTY:CE:2026-01-29:24500', inst, side, 75, '101.5',
       'NRML', printf('t%x', i), 'open', 'complete', 'B' || i, 75, '101.5', '', at, at, at, 75, 'hg' || (i / 2)
FROM seed, text ORDER BY i;
INSERT INTO fills(ts, day, order_ref, strategy, account_ref, inst_key, side, qty, price, realized)
SELECT at, substr(at, 1, 10), 'ho' || i, sid, 'P1', 'NFO:NIFTY:CE:2026-01-29:24500', side, 75, '101.5',
       CAST((abs(random()) % 1001) - 500 AS TEXT)
FROM seed ORDER BY i;
DROP TABLE seed;
DROP TABLE text;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
