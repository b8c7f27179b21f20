# free_port: a TCP port nobody answers on at 127.0.0.1 and no socket holds
# (sourced by the benchmark scripts): a client's closed connection waiting
# out its time on the port keeps a server from listening there.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if [ -n "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]; then continue; fi
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2
  exit 1
}
