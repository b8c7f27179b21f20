# Sourced by the benchmark scripts that measure the server under load: builds
# the release server program (unless SERVER names one already built), starts
# it on a fresh data folder at a free port, makes the admin and leaves
# $base, $work, $pw and the admin's $cookie (its jar in $work/jar). Loops the
# script starts go into $loops; all of it is stopped when the script ends.
# With server_clock set to a file, the server runs on the clock libfaketime
# reads from it ("@YYYY-MM-DD HH:MM:SS" UTC, running on from there; a write
# moves it within a second), its timerfd calls kept from libfaketime, which
# shifts their deadlines (tests/support/clock/real_timerfd.cpp, the
# target real_timerfd of the server's build).
BUILD="${BUILD:-build/release}"
. "$(dirname "$0")/kit.sh"
bench_default SECONDS_RUN 10 2
RUN_S="$SECONDS_RUN"
bench_program SERVER zentrovia-executor-server real_timerfd
server="$SERVER"
if [ -n "${server_clock:-}" ]; then
  # server_program: the program itself where SERVER runs it through another.
  timers="$(dirname "${server_program:-$server}")/../lib/real_timerfd.so"
  [ -f "$timers" ] || { echo "$timers is missing: build the target real_timerfd" >&2; exit 1; }
  # A sanitized server checks that its runtime comes first: here the
  # preloads do.
  server_env+=(LD_PRELOAD="$timers:/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
    FAKETIME_TIMESTAMP_FILE="$server_clock" FAKETIME_CACHE_DURATION=1 FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=UTC
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
fi

export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
unset EXECUTOR_PORT EXECUTOR_BIND EXECUTOR_DATA EXECUTOR_TLS EXECUTOR_LINK_KEY

work="$(mktemp -d)"
pid=""
loops=()
cleanup() {
  for h in "${loops[@]}"; do kill "$h" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/free_port.sh"
port="$(free_port)"
base="http://127.0.0.1:$port"
# server_env: VAR=value words the caller sets for the server alone.
env ${server_env[@]+"${server_env[@]}"} "$server" --data "$work/data" --port "$port" >"$work/server.log" 2>&1 &
pid=$!
until curl -sf -o /dev/null "$base/api/auth"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done

pw='bench password 1'
# make_admin: the caller's own way to sign the admin in to $work/jar (a copy
# with a link key refuses the set-up).
if declare -F make_admin >/dev/null; then make_admin; else
  curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/setup"
fi
cookie="xs=$(awk '$6 == "xs" {print $7}' "$work/jar")"
