#!/usr/bin/env bash
# A test alert over HTTP to a filled paper position, as the day's orders on
# the paper account grow: POST /api/test-alert on one keep-alive connection,
# each for one lot more than the one before (one order each), each timed
# from sending to the whole answer. Prints p50/p99 of the SAMPLE alerts sent once the day holds
# each count of MARKS orders, and the server's CPU time per alert over them
# (steadier than the wall time on a busy machine).
#   SERVER=build/release/bin/zentrovia-executor-server MARKS="100 1000 5000" bench/alert_e2e.sh
set -euo pipefail
cd "$(dirname "$0")/.."

MARKS="${MARKS:-100 1000 5000}"
SAMPLE="${SAMPLE:-100}"
. "$(dirname "$0")/serve_admin.sh"

python3 - "$port" "$cookie" "$pid" "$SAMPLE" $MARKS <<'PY'
import http.client
import json
import os
import sys
import time

port, cookie, pid, sample = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
marks = [int(m) for m in sys.argv[5:]]
tick = os.sysconf("SC_CLK_TCK")


def cpu_ms():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / tick

fut = {"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2031-03-27", "lot_size": 75}
conn = http.client.HTTPConnection("127.0.0.1", port)
sent = 0


def alert():
    global sent
    body = json.dumps({"inst": fut, "target_lots": sent + 1})
    t0 = time.perf_counter()
    conn.request("POST", "/api/test-alert", body, {"Cookie": cookie, "Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    took = (time.perf_counter() - t0) * 1000
    if reply.status != 200:
        sys.exit(f"test alert {sent}: {reply.status} {data[:300]!r}")
    sent += 1
    return took


def q(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))]


for mark in marks:
    while sent < mark:
        alert()
    c0 = cpu_ms()
    ms = [alert() for _ in range(sample)]
    cpu = (cpu_ms() - c0) / sample
    print(f"{mark:>6} orders of the day: p50 {q(ms, 0.5):6.2f} ms  p99 {q(ms, 0.99):6.2f} ms  "
          f"server CPU {cpu:5.2f} ms per alert  ({sample} alerts)")
PY
