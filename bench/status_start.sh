# Sourced by the benchmark scripts that time the server program's start:
# makes $work (removed at the end, with the server stopped) and defines
# start_status PROGRAM FOLDER, which starts the program on the data folder
# at a free port and returns once GET /local/status answers, leaving the
# milliseconds from exec in $took, the port in $port and the process in $pid.
# The program is started as a user would, with none of the server's own
# variables the caller's shell may hold and no look for a cloud's metadata.
export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
unset EXECUTOR_PORT EXECUTOR_BIND EXECUTOR_DATA EXECUTOR_TLS EXECUTOR_LINK_KEY
work="$(mktemp -d "${BENCH_DIR:-/tmp}/start.XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"
now_ms() { date +%s%3N; }

start_status() {
  local token t0
  port="$(free_port)"
  rm -f "$2/app/ui.json"  # the token of an earlier start answers no status
  t0="$(now_ms)"
  "$1" --data "$2" --port "$port" >>"$work/server.log" 2>&1 &
  pid=$!
  while :; do
    token="$(sed -n 's/.*"token": "\([^"]*\)".*/\1/p' "$2/app/ui.json" 2>/dev/null || true)"
    if [ -n "$token" ] && curl -sf -o /dev/null -H "X-Local-Token: $token" "http://127.0.0.1:$port/local/status"; then
      break
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the server ended early; see $work/server.log" >&2; cat "$work/server.log" >&2; exit 1; }
    sleep 0.005
  done
  took=$(( $(now_ms) - t0 ))
}
