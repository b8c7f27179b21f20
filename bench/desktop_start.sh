#!/usr/bin/env bash
# The Windows launcher under Wine with the stand-in server child
# (tests/windows/helpers): the time from the launcher's start to the child
# answering GET /api/auth, median of STARTS starts (5 unless told), and the
# launcher's CPU time over IDLE_S s of idling (60 unless told); then with
# the window (a stub browser registered as Edge) and the tray: the time to
# the browser started and to "tray icon shown" in launcher.log, medians of
# STARTS, and IDLE_S s of idling with the tray and the window watcher (CPU
# time and the icon's updates). Needs build/windows (scripts/windows-tests
# builds it and its Wine prefix). BENCH_QUICK=1: 2 starts, 2 s idle.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/kit.sh
bench_default STARTS 5 2
bench_default IDLE_S 60 2
bin="$PWD/build/windows/bin"
[ -x "$bin/launcher_stand_in.exe" ] || { echo "build/windows is missing: run scripts/windows-tests" >&2; exit 1; }
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
work=$(mktemp -d)
xvfb_pid="" wineserver_pid="" launcher_pid=""
edge_key='HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe'
stop() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; fi
  # The prefix is the tests' too: the stub browser leaves it with the run.
  if [ -n "$wineserver_pid" ]; then wine reg delete "$edge_key" /f >/dev/null 2>&1 || true; fi
  # A killed process's wait reports its signal: not a failure here.
  if [ -n "$wineserver_pid" ]; then kill "$wineserver_pid" 2>/dev/null || true; wait "$wineserver_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
trap "exit 1" INT TERM
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 display <&"$fd"
export DISPLAY=":$display"
[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1; wineserver -w; }
wineserver -f -p >/dev/null 2>&1 &
wineserver_pid=$!
# Wine's services start with the first program; not part of the figure.
wine "$bin/stub_child.exe" >/dev/null 2>&1

now() { date +%s.%N; }
data_win() { printf 'Z:%s' "${1//\//\\}"; }
port_of() { sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$1/app/ui.json" 2>/dev/null || true; }

start_once() {
  local data="$work/run$1"
  mkdir -p "$data"
  local t0; t0=$(now)
  wine "$bin/launcher_stand_in.exe" "$(data_win "$bin/fake_server.exe")" "$(data_win "$data")" ${DESKTOP:-} >/dev/null 2>&1 &
  launcher_pid=$!
  local port=""
  for _ in $(seq 1 400); do
    port=$(port_of "$data")
    if [ -n "$port" ] && [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/auth")" = 200 ]; then
      break
    fi
    sleep 0.02
  done
  ELAPSED=$(echo "$(now) - $t0" | bc)
  LAST_PORT=$port
}

quit() { curl -s -X POST -H 'X-Local-Token: tok' "http://127.0.0.1:$LAST_PORT/local/quit" >/dev/null || true; wait "$launcher_pid" || true; launcher_pid=""; }

times=()
for i in $(seq "$STARTS"); do
  start_once "$i"
  times+=("$ELAPSED")
  quit
done
median=$(bench_median "${times[@]}")
echo "start to /api/auth answering, $STARTS starts (s): ${times[*]}"
echo "median: $median s (target < 2 s)"

start_once idle
idle=$IDLE_S
tick=$(getconf CLK_TCK)
cpu() { awk -v t="$tick" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
# The launcher's own process (wine's loader runs it under this name).
pid=$(pgrep -n -f 'launcher_stand_in.exe' || true)
c0=$(cpu "$pid")
sleep "$idle"
c1=$(cpu "$pid")
echo "launcher CPU over ${idle} s idle: $(echo "$c1 - $c0" | bc) s (target < 0.3 s)"
quit

# The window and the tray.
wine reg add "$edge_key" /ve /d "$(data_win "$bin/stub_browser.exe")" /f >/dev/null 2>&1
desktop_once() {
  local data="$work/desk$1"
  mkdir -p "$data/app"
  export ZX_STUB_RECORD; ZX_STUB_RECORD=$(data_win "$data/args.txt")
  local t0; t0=$(now)
  wine "$bin/launcher_stand_in.exe" "$(data_win "$bin/fake_server.exe")" "$(data_win "$data")" desktop >/dev/null 2>&1 &
  launcher_pid=$!
  BROWSER="" TRAY=""
  for _ in $(seq 1 500); do
    [ -z "$BROWSER" ] && [ -f "$data/args.txt" ] && BROWSER=$(echo "$(now) - $t0" | bc)
    [ -z "$TRAY" ] && grep -q "tray icon shown" "$data/app/launcher.log" 2>/dev/null && TRAY=$(echo "$(now) - $t0" | bc)
    [ -n "$BROWSER" ] && [ -n "$TRAY" ] && break
    sleep 0.02
  done
  LAST_PORT=$(port_of "$data")
  DESK_DATA=$data
}
browser=() tray=()
for i in $(seq "$STARTS"); do
  desktop_once "$i"
  browser+=("$BROWSER") tray+=("$TRAY")
  quit
done
echo "start to the browser started, $STARTS starts (s): ${browser[*]}; median $(bench_median "${browser[@]}") s (target < 2.5 s)"
echo "start to tray icon shown, $STARTS starts (s): ${tray[*]}; median $(bench_median "${tray[@]}") s (target < 1.5 s)"

desktop_once idle
sleep 2
pid=$(pgrep -n -f 'launcher_stand_in.exe' || true)
u0=$(tr -dc 0-9 < "$DESK_DATA/icon_updates.txt")
c0=$(cpu "$pid")
sleep "$idle"
c1=$(cpu "$pid")
u1=$(tr -dc 0-9 < "$DESK_DATA/icon_updates.txt")
echo "launcher CPU over ${idle} s idle with tray and watcher: $(echo "$c1 - $c0" | bc) s (target < 0.5 s); icon updates: $((u1 - u0)) (target 0)"
quit
