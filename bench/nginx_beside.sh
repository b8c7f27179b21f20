# Sourced by the scripts that measure one of our routes beside nginx under
# wrk: a work folder removed at exit with every process started into `pids`,
# wait_port and start_nginx (nginx_start.sh), the CPU split (both servers on
# CPU 0 when taskset exists, wrk on the others) and rate (wrk's requests per
# second for its arguments; the script ends when wrk reached no server).
CONNECTIONS="${CONNECTIONS:-50}"
. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"
. "$(dirname "${BASH_SOURCE[0]}")/nginx_start.sh"

work="$(mktemp -d)"
chmod 755 "$work"
mkdir -p "$work/www"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

server_cpu=() client_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 3 ]; then
  server_cpu=(taskset -c 0)
  client_cpu=(taskset -c "1-$(( $(nproc) - 1 ))")
fi

rate() {
  "${client_cpu[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" | tee "$work/wrk.out" >&2
  # wrk ends well when no connection was made: no rate then.
  if grep -q "unable to connect" "$work/wrk.out"; then echo "wrk reached no server: $*" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}
