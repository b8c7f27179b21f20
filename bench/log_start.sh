#!/usr/bin/env bash
# The start after a crash that left a long write-ahead log: a folder seeded
# with ORDERS orders (bench/seed_history.sh, 100,000 unless told), then for
# each length of PAGES (log frames, "0 1000 4000 16000" unless told) a writer
# that leaves that many frames in the log uncopied, as the server's log is
# left when the power goes, so the next start finds them all. Prints
# the median of RUNS starts (exec to the first GET /local/status; 5 unless
# told) and of the first GET /api/state after each, whose page reads look
# each page up in the log's index before the file.
#   SERVER=build/release/bin/zentrovia-executor-server PAGES="0 4000 16000" bench/log_start.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/kit.sh"
bench_default ORDERS 100000 1000
bench_default PAGES "0 1000 4000 16000" "0 200"
bench_default RUNS 5 1
SERVER="${SERVER:-build/release/bin/zentrovia-executor-server}"

. "$(dirname "$0")/status_start.sh"
pw='bench password 1'
data="$work/data"
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
state_ms() {
  curl -s -o /dev/null -b "$work/jar" -w '%{time_total}' "http://127.0.0.1:$port/api/state" |
    awk '{printf "%.1f", $1 * 1000}'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Leaves at least $1 frames in the log of $data/executor.db: rows of about a
# page each in a table of the benchmark's own, written by the sqlite3 shell
# with its checkpoints off, at each write and at its close, so that the log
# stays as a writer that died would leave it.
fill_log() {
  local db="$data/executor.db" frames="$1" have
  sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
  while have=$(( $(stat -c %s "$db-wal" 2>/dev/null || echo 0) / (4096 + 24) )); [ "$have" -lt "$frames" ]; do
    sqlite3 "$db" ".dbconfig no_ckpt_on_close on" "PRAGMA wal_autocheckpoint=0" \
      "CREATE TABLE IF NOT EXISTS bench_log(v BLOB)" \
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $(( frames - have )))
       INSERT INTO bench_log SELECT randomblob(3500) FROM n" >/dev/null
  done
}

start_status "$SERVER" "$data"
curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" \
  "http://127.0.0.1:$port/api/setup"
stop
bench/seed_history.sh "$data/executor.db" "$ORDERS"
echo "== $ORDERS orders: $(du -m "$data/executor.db" | cut -f1) MB" >&2

for pages in $PAGES; do
  starts=() states=()
  for ((r = 0; r < RUNS; r++)); do
    [ "$pages" -gt 0 ] && fill_log "$pages"
    wal=$(( $(stat -c %s "$data/executor.db-wal" 2>/dev/null || echo 0) / (4096 + 24) ))
    start_status "$SERVER" "$data"
    starts+=("$took")
    curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" \
      "http://127.0.0.1:$port/api/login"
    states+=("$(state_ms)")
    stop
  done
  printf '%6s frames in the log (%s at the last start): start median %s ms (%s), first /api/state median %s ms (%s)\n' \
    "$pages" "$wal" "$(printf '%s\n' "${starts[@]}" | median)" "${starts[*]}" \
    "$(printf '%s\n' "${states[@]}" | median)" "${states[*]}"
done
