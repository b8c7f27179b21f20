# Sourced by the scripts that measure one of our routes beside nginx under
# wrk: a work folder removed at exit with every process started into `pids`,
# wait_port, the CPU split (both servers on CPU 0 when taskset exists, wrk on
# the others), start_nginx (one worker serving $work/www; its port in nport)
# and rate (wrk's requests per second for its arguments). NGINX_LISTEN adds
# flags to nginx's listen line and NGINX_SERVER directives to its server
# block (TLS, say).
CONNECTIONS="${CONNECTIONS:-50}"
. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"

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

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

server_cpu=() client_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 3 ]; then
  server_cpu=(taskset -c 0)
  client_cpu=(taskset -c "1-$(( $(nproc) - 1 ))")
fi

start_nginx() {
  nport="$(free_port)"
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport ${NGINX_LISTEN:-};
    root $work/www;
    ${NGINX_SERVER:-}
  }
}
CONF
  "${server_cpu[@]}" nginx -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  wait_port "$nport"
}

rate() {
  "${client_cpu[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}
