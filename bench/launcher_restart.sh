#!/usr/bin/env bash
# The launcher's restart: POST /local/restart through zentrovia-executor to
# the next answered GET /local/status of the new child (median of RUNS
# restarts; target below 400 ms), then the launcher's resident memory
# (target below 8 MB) and the CPU time it uses while its child runs IDLE_S
# seconds (60 unless told; target: none).
#   RUNS=10 BUILD=build/release bench/launcher_restart.sh
# LAUNCHER=path runs that zentrovia-executor program, built already.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/release}"
. bench/kit.sh
bench_default RUNS 10 2
bench_default IDLE_S 60 1
bench_program LAUNCHER zentrovia-executor
program="$LAUNCHER"

export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
unset EXECUTOR_BIND EXECUTOR_TLS

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/free_port.sh"
now_ms() { date +%s%3N; }
port="$(free_port)"
data="$work/data"
token_of() { sed -n 's/.*"token": "\([^"]*\)".*/\1/p' "$data/app/ui.json" 2>/dev/null || true; }
# Waits until a child other than the one with token $1 answers.
wait_new() {
  local token
  while :; do
    token="$(token_of)"
    if [ -n "$token" ] && [ "$token" != "$1" ] &&
      curl -sf -o /dev/null -H "X-Local-Token: $token" "http://127.0.0.1:$port/local/status"; then
      return
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the launcher ended early; see $work/launcher.log" >&2; cat "$work/launcher.log" >&2; exit 1; }
    sleep 0.005
  done
}

EXECUTOR_DATA="$data" EXECUTOR_PORT="$port" "$program" >>"$work/launcher.log" 2>&1 &
pid=$!
wait_new ""

times=()
for i in $(seq "$RUNS"); do
  old="$(token_of)"
  t0="$(now_ms)"
  curl -sf -o /dev/null -X POST -H "X-Local-Token: $old" "http://127.0.0.1:$port/local/restart"
  wait_new "$old"
  times+=("$(( $(now_ms) - t0 ))")
done
median="$(bench_median "${times[@]}")"
echo "restart to the new child's first /local/status: median ${median} ms over $RUNS runs (${times[*]}); target < 400 ms"

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before="$(ticks)"
sleep "$IDLE_S"
after="$(ticks)"
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
hz="$(getconf CLK_TCK)"
echo "launcher resident memory: $(( rss_kb / 1024 )) MB (${rss_kb} kB); target < 8 MB"
echo "launcher CPU time while its child ran ${IDLE_S} s: $(( (after - before) * 1000 / hz )) ms; target 0"
