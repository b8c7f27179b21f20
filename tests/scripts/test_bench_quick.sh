#!/usr/bin/env bash
# Every benchmark script still runs to its figures: each in its quick mode
# (BENCH_QUICK=1: a few iterations, seconds), one after another, on the
# programs of the build named (the sanitized test tree, where the
# benchmark programs are built too). A script that ends in an error, runs
# past its time, or prints none of its figure lines fails; no time is
# judged. A script whose tool is missing fails with it. The scripts the
# others source or run are not run alone; one that needs a build this
# machine lacks (the Windows programs under Wine) is listed as skipped,
# with the reason. The scripts named run alone (the Windows tree's tests
# name the desktop program's). With --list it prints the scripts that run
# on this tree, a name a line (the build makes a test of each, which run
# side by side); with --plans it runs none and checks only that every
# script has its quick run here or is run by the scripts that name it.
#   tests/scripts/test_bench_quick.sh build/test [script...]
#   tests/scripts/test_bench_quick.sh build/test --list|--plans
set -uo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [script...]" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
shift
bin="$build/bin"
export BENCH_QUICK=1 EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
export EXECUTOR_RELEASE_URL="${EXECUTOR_RELEASE_URL:-http://127.0.0.1:9/executor/stable/manifest.json}"

# plan SCRIPT: sets `run` (the command), `figures` (extended regular
# expressions, one a line, each of which a line of the output must match)
# and `skip` (why it cannot run here) or `helper` (who runs it), or returns
# 1 for a script this test does not know.
plan() {
  run=() figures="" skip="" helper=""
  local ms='[0-9]+(\.[0-9]+)?' wrk_p99='^ +99% +[0-9.]+(us|ms|s) *$'
  case "$1" in
    alert_burst.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/alert_burst.sh)
      figures="round 1: [1-9][0-9]* of [0-9]+ answered 200, last answer after [0-9]+ ms
inside the bursts: [0-9]+ probes, p50 $ms, max $ms
$wrk_p99" ;;
    alert_e2e.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/alert_e2e.sh)
      figures="orders of the day: p50 +$ms ms +p99 +$ms ms +server CPU +$ms ms per alert
ten at once, back to back: last answer p50 +$ms ms .* first receipt to last fill .* p50 +$ms ms" ;;
    alert_syncs.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/alert_syncs.sh)
      figures="syncs per test alert $ms, per TradingView alert $ms" ;;
    auth_under_signins.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/auth_under_signins.sh)
      figures="$wrk_p99" ;;
    brokers_under_key_shows.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/brokers_under_key_shows.sh)
      figures="$wrk_p99" ;;
    connection_flood.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/connection_flood.sh)
      figures="peak RSS [0-9]+ kB
^ +[0-9]+ 200$" ;;
    day_memory.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/day_memory.sh)
      figures="end of the day +RSS +$ms MB
next day, after its first alert +RSS +$ms MB +anonymous +$ms MB" ;;
    desktop_start.sh) run=(bench/desktop_start.sh)
      # The Windows tree's tests run it (bench_desktop_start), where that
      # build and its Wine prefix are made.
      if [ -z "$named" ]; then
        skip="the desktop program under Wine: run by the Windows tree's test bench_desktop_start (scripts/windows-tests)"
      elif [ ! -f build/windows/bin/launcher_stand_in.exe ]; then
        skip="no build/windows (scripts/windows-tests builds it)"
      fi
      figures="^median: $ms s
start to tray icon shown, .*; median $ms s" ;;
    history_start.sh) run=(env SERVERS="$bin/zentrovia-executor-server" bench/history_start.sh)
      figures="first start +$ms ms, then median +$ms ms .* first /api/state +$ms ms" ;;
    http_server_vs_nginx.sh) run=(env HTTP_SERVER="$bin/bench_http_server" bench/http_server_vs_nginx.sh)
      figures="executor JSON route: +[1-9][0-9]* requests/s
ratio \(executor/nginx\): $ms" ;;
    https_switch.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/https_switch.sh)
      figures="executor after a switch: +[1-9][0-9]* requests/s
ratio \(executor/nginx\): +$ms" ;;
    launcher_restart.sh) run=(env LAUNCHER="$bin/zentrovia-executor" bench/launcher_restart.sh)
      figures="restart to the new child's first /local/status: median $ms ms
launcher resident memory: [0-9]+ MB" ;;
    link_signin.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/link_signin.sh)
      figures="fresh tokens +n=[1-9][0-9]* signed in=[1-9][0-9]* +p50 $ms ms
replays +n=[1-9][0-9]* .* p99 $ms ms
$wrk_p99" ;;
    log_start.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/log_start.sh)
      figures="^ +[1-9][0-9]* frames in the log .* start median $ms ms .* first /api/state median $ms ms" ;;
    postback_misses.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/postback_misses.sh)
      figures="unknown-address rows written: [0-9]+
growth -?[0-9]+ kB
$wrk_p99" ;;
    server_start.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/server_start.sh)
      figures="start to first /local/status: median $ms ms
resident memory [0-9]+ s after start: [0-9]+ MB" ;;
    state_vs_nginx.sh)
      run=(env SERVER="$bin/zentrovia-executor-server" BENCH_DASHBOARD="$bin/bench_dashboard" bench/state_vs_nginx.sh)
      figures="^fresh +nginx +[0-9]+ req/s +executor /api/state +[1-9][0-9]* req/s +ratio $ms .* 304s +[1-9][0-9]* req/s
^seeded +nginx +[0-9]+ req/s +executor /api/state +[1-9][0-9]* req/s +ratio $ms .* 304s +[1-9][0-9]* req/s" ;;
    tradingview_flood.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/tradingview_flood.sh)
      figures="alerts journalled: [1-9][0-9]*
orders: [1-9][0-9]*, fills: [1-9][0-9]*
$wrk_p99" ;;
    update_check.sh) run=(env SERVER="$bin/zentrovia-executor-server" bench/update_check.sh)
      figures="download, verify and unpack: median $ms s
growth -?[0-9]+ kB" ;;
    windows_server.sh) run=(bench/windows_server.sh build/windows-server/bin)
      [ -f build/windows-server/bin/zentrovia-executor-server.exe ] ||
        skip="no build/windows-server (the Windows server under Wine; scripts/windows-server builds it where scripts/build-windows --libs has made the Windows libraries)"
      figures="start to serving: $ms s
resident memory after [0-9]+ s idle: [0-9]+ MB" ;;
    server_stop.js) run=(node bench/server_stop.js "$bin/zentrovia-executor-server")
      figures="stop, idle: median $ms ms
stop, browser: median $ms ms
stop, alert: median $ms ms" ;;
    ui_dashboard.js) run=(node bench/ui_dashboard.js "$bin/zentrovia-executor-server")
      figures="first contentful paint: $ms ms
page load transfer: $ms kB
every table redrawn: median $ms ms" ;;
    seed_history.sh) helper="history_start.sh log_start.sh" ;;
    ten_alerts.js) helper="alert_e2e.sh" ;;
    *) head -n1 "bench/$1" | grep -q '^#!' && return 1
      helper="sourced" ;;
  esac
}

passed=0 failed=0 skipped=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

named="" mode=run
case "${1:-}" in --list | --plans) mode="${1#--}" && shift ;; esac
if [ $# -gt 0 ]; then scripts=("$@") named=1; else
  scripts=()
  for f in bench/*.sh bench/*.js; do scripts+=("$(basename "$f")"); done
fi
if [ "$mode" = list ]; then
  for name in "${scripts[@]}"; do
    # The desktop program's is the Windows tree's (bench_desktop_start).
    plan "$name" && [ -z "$helper" ] && [ "$name" != desktop_start.sh ] && echo "$name"
  done
  exit 0
fi
for name in "${scripts[@]}"; do
  if ! plan "$name"; then
    fail "$name" "no quick run known for it: add it to $0"
    continue
  fi
  if [ -n "$helper" ]; then
    # A helper named as run by others must still be run by them.
    for runner in $helper; do
      [ "$runner" = sourced ] || grep -q "$name" "bench/$runner" || fail "$name" "bench/$runner no longer runs it"
    done
    continue
  fi
  if [ "$mode" = plans ]; then
    passed=$((passed + 1))
    continue
  fi
  if [ -n "$skip" ]; then
    echo "skip $name: $skip"
    skipped=$((skipped + 1))
    continue
  fi
  t0=$SECONDS
  timeout -k 5 150 "${run[@]}" >"$out" 2>&1
  rc=$?
  took=$((SECONDS - t0))
  missing=""
  while IFS= read -r figure; do
    grep -qE -- "$figure" "$out" || missing+="  no line matches: $figure"$'\n'
  done <<<"$figures"
  if [ "$rc" -ne 0 ] || [ -n "$missing" ]; then
    fail "$name" "exit $rc after ${took} s"
    printf '%s' "$missing"
    tail -n 40 "$out" | sed 's/^/  | /'
    continue
  fi
  echo "ok   $name (${took} s): $(grep -E -m1 -- "$(head -n1 <<<"$figures")" "$out" | sed 's/^ *//')"
  passed=$((passed + 1))
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
