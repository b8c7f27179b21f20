# Sourced by the benchmark scripts that need nginx: wait_port (until
# something listens on a port at 127.0.0.1) and start_nginx (one worker
# serving $work/www on a free port, left in nport; its process goes into
# `pids`, and it runs on the CPUs `server_cpu` names when that is set).
# NGINX_LISTEN adds flags to nginx's listen line and NGINX_SERVER directives
# to its server block (TLS, say). Needs free_port.
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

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
  ${server_cpu[@]+"${server_cpu[@]}"} nginx -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  wait_port "$nport"
}
