#!/usr/bin/env bash
# The cloud copy's sign-in by link token and the cloud status, on the release
# server program: 1,000 GET /link/signin with fresh tokens (target p99 below
# 5 ms), the same 1,000 tokens again as replays (p99 below 1 ms), then GET
# /api/cloud under wrk while a creation runs against a loopback AWS that
# never answers it (p99 below 5 ms). Each sign-in is timed by curl from
# connect to last byte.
#   BUILD=build/release COUNT=1000 SECONDS_RUN=10 bench/link_signin.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/release}"
COUNT="${COUNT:-1000}"
RUN_S="${SECONDS_RUN:-10}"
server="${SERVER:-}"
if [ -z "$server" ]; then
  . scripts/ccache-env
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-2}" --target zentrovia-executor-server >/dev/null
  server="$BUILD/bin/zentrovia-executor-server"
fi

export EXECUTOR_METADATA_URL="" EXECUTOR_IP_ECHO_URL=""
unset EXECUTOR_PORT EXECUTOR_BIND EXECUTOR_DATA EXECUTOR_TLS

work="$(mktemp -d)"
pid=""
aws=""
cleanup() {
  [ -n "$aws" ] && kill "$aws" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/free_port.sh"
key="$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=\n')"

# The loopback AWS and a certificate the server trusts for it.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/aws.key" -out "$work/aws.pem" 2>/dev/null
aws_port="$(free_port)"
node tests/peers/aws_stall.js "$work/aws.pem" "$work/aws.key" "$aws_port" &
aws=$!

port="$(free_port)"
base="http://127.0.0.1:$port"
EXECUTOR_LINK_KEY="$key" EXECUTOR_AWS_URL="https://127.0.0.1:$aws_port" SSL_CERT_FILE="$work/aws.pem" \
  "$server" --data "$work/data" --port "$port" >"$work/server.log" 2>&1 &
pid=$!
until curl -sf -o /dev/null "$base/api/auth"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done

# Tokens made ahead, so the timing holds only the server's work.
now="$(date +%s)"
for ((i = 0; i < COUNT; i++)); do
  nonce="$(openssl rand -base64 12 | tr '+/' '-_' | tr -d '=\n')"
  mac="$(printf '%s' "$now.$nonce" | openssl dgst -sha256 -hmac "$key" -r | cut -d' ' -f1)"
  echo "$now.$nonce.$mac"
done >"$work/tokens"

# Milliseconds of each sign-in, and how many set the session cookie.
signins() {
  : >"$work/ms"
  local ok=0
  while read -r t; do
    out="$(curl -s -o /dev/null -D - -w '%{time_total}\n' "$base/link/signin?t=$t")"
    grep -qi '^set-cookie: xs=' <<<"$out" && ok=$((ok + 1))
    tail -n1 <<<"$out" | awk '{printf "%.3f\n", $1 * 1000}' >>"$work/ms"
  done <"$work/tokens"
  sort -n "$work/ms" | awk -v ok="$ok" -v label="$1" '{a[NR] = $1} END {
    printf "%-24s n=%d signed in=%d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", label, NR, ok,
      a[int(NR * 0.5)], a[int(NR * 0.99)], a[NR]}'
}
signins "fresh tokens"
signins "replayed tokens"

# The cloud status while a creation waits on AWS.
pw='bench password 1'
curl -sf -o /dev/null -c "$work/jar" -d "{\"username\": \"admin\", \"password\": \"$pw\"}" "$base/api/setup"
cookie="xs=$(awk '$6 == "xs" {print $7}' "$work/jar")"
curl -sf -o /dev/null -b "$work/jar" -d '{"key_id": "AKIABENCH", "secret": "bench-secret"}' "$base/api/cloud/keys"
curl -sf -b "$work/jar" -X POST "$base/api/cloud/create" | grep -q '"running":true'
echo "GET /api/cloud while a creation runs:"
wrk -t2 -c16 -d"${RUN_S}s" --latency -H "Cookie: $cookie" "$base/api/cloud" | sed -n '/Latency Distribution/,/requests in/p'
curl -sf -b "$work/jar" "$base/api/cloud" | grep -q '"running":true' || echo "note: the creation ended during the run" >&2
