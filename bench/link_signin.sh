#!/usr/bin/env bash
# The cloud copy's sign-in by link token and the cloud status, on the release
# server program: 1,000 GET /link/signin with fresh tokens (target p99 below
# 5 ms), the same 1,000 tokens again as replays (p99 below 1 ms), then GET
# /api/cloud under wrk while a creation runs against a loopback AWS that
# holds its calls (p99 below 5 ms). Each sign-in is timed by curl from
# connect to last byte.
#   BUILD=build/release COUNT=1000 SECONDS_RUN=10 bench/link_signin.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. "$(dirname "$0")/kit.sh"
bench_default COUNT 1000 20
. "$(dirname "$0")/free_port.sh"
key="$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=\n')"

# The loopback AWS and a certificate the server trusts for it.
certs="$(mktemp -d)"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$certs/aws.key" -out "$certs/aws.pem" 2>/dev/null
aws_port="$(free_port)"
server_env=(EXECUTOR_LINK_KEY="$key" EXECUTOR_AWS_URL="https://127.0.0.1:$aws_port" SSL_CERT_FILE="$certs/aws.pem")

# A token of `key` for now: "<ts>.<nonce>.<mac>".
token() {
  local ts nonce
  ts="$(date +%s)"
  nonce="$(openssl rand -base64 12 | tr '+/' '-_' | tr -d '=\n')"
  echo "$ts.$nonce.$(printf '%s' "$ts.$nonce" | openssl dgst -sha256 -hmac "$key" -r | cut -d' ' -f1)"
}
# The copy's first admin comes from a link sign-in.
make_admin() { curl -sf -o /dev/null -c "$work/jar" "$base/link/signin?t=$(token)"; }
. "$(dirname "$0")/serve_admin.sh"
trap 'cleanup; rm -rf "$certs"' EXIT
node tests/peers/aws_stall.js "$certs/aws.pem" "$certs/aws.key" "$aws_port" &
loops+=($!)

# Tokens made ahead, so the timing holds only the server's work.
for ((i = 0; i < COUNT; i++)); do token; done >"$work/tokens"

# The milliseconds of each sign-in, and how many set the session cookie.
signins() {
  : >"$work/ms"
  local ok=0 out
  while read -r t; do
    out="$(curl -s -o /dev/null -D - -w '%{time_total}\n' "$base/link/signin?t=$t")"
    if grep -qi '^set-cookie: xs=' <<<"$out"; then ok=$((ok + 1)); fi
    tail -n1 <<<"$out" | awk '{printf "%.3f\n", $1 * 1000}' >>"$work/ms"
  done <"$work/tokens"
  sort -n "$work/ms" | awk -v ok="$ok" -v label="$1" '{a[NR] = $1} END {
    printf "%-16s n=%d signed in=%d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", label, NR, ok,
      a[int(NR * 0.5)], a[int(NR * 0.99)], a[NR]}'
}
signins "fresh tokens"
signins "replays"

# The cloud status while a creation waits on AWS.
curl -sf -o /dev/null -b "$work/jar" -d '{"key_id": "AKIABENCH", "secret": "bench-secret"}' "$base/api/cloud/keys"
curl -sf -b "$work/jar" -X POST "$base/api/cloud/create" | grep -q '"running":true'
echo "GET /api/cloud while a creation runs:"
wrk -t2 -c16 -d"${RUN_S}s" --latency -H "Cookie: $cookie" "$base/api/cloud" | sed -n '/Latency Distribution/,/requests in/p'
curl -sf -b "$work/jar" "$base/api/cloud" | grep -q '"running":true' || echo "note: the creation ended during the run" >&2
