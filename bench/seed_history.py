#!/usr/bin/env python3
"""Adds a trading history to an executor's store: ORDERS orders spread over
the past year (a fill each), an alert and a traffic row for every two of
them, on the paper account and strategies given. Rows are about the size a
real day writes. Made for bench/history_start.sh; one transaction, about
1 s per 20,000 orders.
    seed_history.py DATA/executor.db ORDERS"""
import json
import random
import sqlite3
import sys
from datetime import datetime, timedelta, timezone

IST = timezone(timedelta(hours=5, minutes=30))
STRATEGIES = 20


def main():
    path, orders = sys.argv[1], int(sys.argv[2])
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    rnd = random.Random(7)
    start = datetime.now(IST) - timedelta(days=365)
    step = timedelta(days=365) / max(orders, 1)
    inst = json.dumps({"exch": "NFO", "symbol": "NIFTY", "type": "CE", "expiry": "2026-01-29",
                       "strike": "24500", "lot_size": 75}, separators=(", ", ": "))
    msg = json.dumps({"strategy": "s0", "legs": [{"symbol": "NIFTY", "type": "CE", "strike": 24500,
                                                  "expiry": "2026-01-29", "target_lots": 1}],
                      "note": "x" * 300}, separators=(", ", ": "))
    with db:
        for s in range(STRATEGIES):
            db.execute("INSERT OR IGNORE INTO strategies(id, name, source, code, settings, created_at) "
                       "VALUES(?, ?, 'zentrovia', ?, '{}', ?)", (f"s{s}", f"Strategy {s}", f"C{s}",
                                                                 start.isoformat()))

        def rows():
            for i in range(orders):
                at = (start + step * i).isoformat(timespec="microseconds")
                yield i, at

        for i, at in rows():
            sid = f"s{i % STRATEGIES}"
            side = "buy" if i % 2 == 0 else "sell"
            if i % 2 == 0:
                db.execute("INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg) "
                           "VALUES(?, 'zentrovia', 'entry', ?, ?, 'traded', 'ok', '{}', ?)",
                           (f"h{i}", sid, at, msg))
                db.execute("INSERT INTO traffic(ts, channel, direction, platform, source, strategy, kind, status, "
                           "alert_id, detail, size) VALUES(?, 'websocket', 'in', 'zentrovia', 'zentrovia', ?, "
                           "'signal', 'ok', ?, ?, ?)", (at, sid, f"h{i}", msg, len(msg)))
            db.execute("INSERT INTO orders(order_ref, alert_id, strategy, account_ref, inst_key, inst, side, qty, "
                       "price, product, tag, purpose, status, broker_order_id, filled_qty, avg_price, message, "
                       "created_at, sent_at, updated_at, applied_qty, group_id) VALUES(?, ?, ?, 'P1', ?, ?, ?, "
                       "75, '101.5', 'NRML', ?, 'open', 'complete', ?, 75, '101.5', '', ?, ?, ?, 75, ?)",
                       (f"ho{i}", f"h{i - i % 2}", sid, "NFO:NIFTY:CE:2026-01-29:24500", inst, side,
                        f"t{i:x}", f"B{i}", at, at, at, f"hg{i // 2}"))
            db.execute("INSERT INTO fills(ts, day, order_ref, strategy, account_ref, inst_key, side, qty, price, "
                       "realized) VALUES(?, ?, ?, ?, 'P1', ?, ?, 75, '101.5', ?)",
                       (at, at[:10], f"ho{i}", sid, "NFO:NIFTY:CE:2026-01-29:24500", side,
                        str(rnd.randint(-500, 500))))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


if __name__ == "__main__":
    main()
