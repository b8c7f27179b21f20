#!/usr/bin/env bash
# The Windows server under Wine: time from start to answering /local/status
# on a fresh data folder (median of STARTS starts, 5 unless told, the Wine
# prefix already made), then its resident memory after IDLE_S s idle (30
# unless told). BENCH_QUICK=1: 2 starts, 2 s idle.
#   bench/windows_server.sh [build/windows/bin]
set -euo pipefail
. "$(dirname "$0")/kit.sh"
bench_default STARTS 5 2
bench_default IDLE_S 30 2
BIN=$(cd "${1:-build/windows/bin}" && pwd)
EXE=$BIN/zentrovia-executor-server.exe
[ -f "$EXE" ] || { echo "no $EXE: scripts/build-windows builds it" >&2; exit 1; }
export WINEPREFIX=${WINEPREFIX:-$(dirname "$BIN")/wineprefix} WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL="" EXECUTOR_RELEASE_URL="http://127.0.0.1:9/manifest.json"
PORT=${PORT:-18770}
work=$(mktemp -d)
pid=""
finish() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
wineboot -i >/dev/null 2>&1 || true

# Starts the server on a new data folder; leaves its pid in $pid.
start() {
  local data=$work/data-$1
  mkdir -p "$data"
  wine "$EXE" --data "Z:${data//\//\\}" --port "$PORT" >"$work/log-$1" 2>&1 &
  pid=$!
  DATA=$data
}

token() { sed -n 's/.*"token": "\([^"]*\)".*/\1/p' "$DATA/app/ui.json" 2>/dev/null; }

# Seconds until /local/status answers with this run's token.
time_to_serve() {
  local t0 t1
  t0=$(date +%s.%N)
  until [ -n "$(token)" ] && curl -sf -m 1 -H "X-Local-Token: $(token)" "http://127.0.0.1:$PORT/local/status" >/dev/null; do
    sleep 0.02
  done
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

quit() {
  curl -s -m 5 -X POST -H "X-Local-Token: $(token)" -H "Content-Type: application/json" --data '{}' \
    "http://127.0.0.1:$PORT/local/quit" >/dev/null || true
  wait "$pid" || true
  pid=""
}

times=()
for i in $(seq "$STARTS"); do
  start "$i"
  times+=("$(time_to_serve)")
  quit
done
median=$(bench_median "${times[@]}")
printf 'start to serving: %s s (median of %d: %s)\n' "$median" "$STARTS" "${times[*]}"

start idle
time_to_serve >/dev/null
sleep "$IDLE_S"
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
printf 'resident memory after %d s idle: %d MB\n' "$IDLE_S" $((rss / 1024))
quit
