# Sourced by the benchmark scripts that load one running server: picks the
# program (SERVER, or a Release build in BUILD), starts it on a fresh data
# folder at a free port with no lookups outside this machine, waits for its
# first answer and signs up the administrator. Leaves $work, $pid, $base and
# the signed-in $cookie; the server stops and $work goes when the script ends
# (a script with its own processes adds them to $extra_pids).
BUILD="${BUILD:-build/release}"
server="${SERVER:-}"
if [ -z "$server" ]; then  # SERVER: a program already built
  . scripts/ccache-env
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-2}" --target zentrovia-executor-server >/dev/null
  server="$BUILD/bin/zentrovia-executor-server"
fi

export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
unset EXECUTOR_PORT EXECUTOR_BIND EXECUTOR_DATA EXECUTOR_TLS EXECUTOR_LINK_KEY

work="$(mktemp -d)"
pid=""
extra_pids=()
cleanup() {
  for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"
port="$(free_port)"
base="http://127.0.0.1:$port"
"$server" --data "$work/data" --port "$port" >"$work/server.log" 2>&1 &
pid=$!
until curl -sf -o /dev/null "$base/api/auth"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done

pw='bench password 1'
curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/setup"
cookie="xs=$(awk '$6 == "xs" {print $7}' "$work/jar")"
