#!/usr/bin/env bash
# An update check of the release server program that downloads, verifies and
# unpacks a 100 MiB bundle (random bytes in four files, so gzip cannot shrink
# it) from nginx on 127.0.0.1, started by POST /api/updates/check, ROUNDS
# times back to back with a newer signed version each time, while wrk reads
# GET /api/auth with a signed-in cookie. Prints each check's time (target
# below 3 s), the server's resident memory growth over the checks (target
# below 32 MiB), and GET /api/auth's latency spread during the checks beside
# one without them (target p99 below 20 ms).
# The release programs trust only the project's own release key, so this
# builds a tree of its own that also trusts the key in
# tests/fixtures/release/, whose private half signs the manifests here.
#   bench/update_check.sh
#   ROUNDS=5 BUNDLE_MIB=100 SECONDS_RUN=5 BUILD=build/release-testkey bench/update_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BUILD:-build/release-testkey}"
. bench/kit.sh
bench_default ROUNDS 5 1
bench_default BUNDLE_MIB 100 4
key=tests/fixtures/release/test_release_key
if [ -z "${SERVER:-}" ]; then  # SERVER: a program already built that trusts the test key
  . scripts/ccache-env
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DEXECUTOR_TEST_RELEASE_KEY="$(cat "$key.pub")" >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-2}" --target zentrovia-executor-server >/dev/null
  SERVER="$BUILD/bin/zentrovia-executor-server"
fi

# The server updates itself as a bundle install; until the settings below
# name nginx, its release address is a closed local port.
server_env=(EXECUTOR_UPDATE_KIND=bundle EXECUTOR_RELEASE_URL=http://127.0.0.1:9/executor/stable/manifest.json)
. "$(dirname "$0")/serve_admin.sh"
. "$(dirname "$0")/nginx_start.sh"

# nginx's worker reads the release folder as another user.
chmod 755 "$work"
rel="$work/www/rel"
mkdir -p "$rel"
pids=()
start_nginx
loops+=("${pids[@]}")

src="$work/src"
mkdir -p "$src/executor"
: >"$src/executor/__init__"
for i in 1 2 3 4; do head -c "$((BUNDLE_MIB * 1024 * 256))" /dev/urandom >"$src/executor/blob$i.bin"; done
tar -C "$src" -cf - executor | gzip -1 >"$rel/bundle.tgz"
rm -rf "$src"
sha="$(sha256sum "$rel/bundle.tgz" | cut -d' ' -f1)"
bundle_bytes="$(stat -c %s "$rel/bundle.tgz")"

publish() {
  printf '{"app": "executor", "version": "%s", "notes": "benchmark bundle", "artifacts": {"bundle": {"url": "bundle.tgz", "sha256": "%s"}}}' \
    "$1" "$sha" >"$rel/manifest.json"
  openssl pkeyutl -sign -rawin -inkey "$key.pem" -in "$rel/manifest.json" | base64 -w0 >"$rel/manifest.sig"
}

# The loop would install a staged release (exit 75) at its next tick: only
# the checks started here run.
curl -sf -o /dev/null -b "$work/jar" -H "Content-Type: application/json" \
  -d "{\"updates\": {\"enabled\": false, \"url\": \"http://127.0.0.1:$nport/rel/manifest.json\"}}" "$base/api/settings"

status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
# The highest resident size seen, every 10 ms, into $work/peak.
sample_peak() {
  local peak=0 now
  while :; do
    now="$(status_kb VmRSS)"
    if [ "$now" -gt "$peak" ]; then peak="$now"; echo "$peak" >"$work/peak"; fi
    sleep 0.01
  done
}

echo "bundle: $((bundle_bytes / 1048576)) MiB ($bundle_bytes bytes), $ROUNDS checks"
echo "GET /api/auth with no check running:"
wrk -t2 -c16 -d"${RUN_S}s" --latency -H "Cookie: $cookie" "$base/api/auth" >"$work/quiet.txt"
sed -n '/Latency Distribution/,/99%/p' "$work/quiet.txt"

rss_before="$(status_kb VmRSS)"
hwm_before="$(status_kb VmHWM)"
sample_peak &
loops+=($!)
# wrk prints its figures when interrupted, so it spans exactly the checks.
wrk -t2 -c16 -d3600s --latency -H "Cookie: $cookie" "$base/api/auth" >"$work/busy.txt" &
busy=$!
loops+=("$busy")
sleep 0.5

times=()
for i in $(seq "$ROUNDS"); do
  version="99.0.$i"
  publish "$version"
  reply="$(curl -sf -b "$work/jar" -X POST -w '\n%{time_total}' "$base/api/updates/check")"
  took="$(tail -n1 <<<"$reply")"
  body="$(head -n -1 <<<"$reply")"
  staged="$(jq -r '.staged.version // ""' <<<"$body")"
  if [ "$staged" != "$version" ] || [ "$(jq -r '.error // ""' <<<"$body")" != "" ]; then
    echo "check $i did not stage $version: $body" >&2
    exit 1
  fi
  unpacked="$(du -sb "$work/data/app/$version" | cut -f1)"
  [ "$unpacked" -ge "$((BUNDLE_MIB * 1048576))" ] || { echo "check $i unpacked only $unpacked bytes" >&2; exit 1; }
  times+=("$took")
  # The server keeps every unpacked release; the older ones only fill the disk.
  if [ "$i" -gt 1 ]; then rm -rf "$work/data/app/99.0.$((i - 1))"; fi
done
kill -INT "$busy"
wait "$busy" || true

peak="$(cat "$work/peak")"
hwm_after="$(status_kb VmHWM)"
median="$(bench_median "${times[@]}")"
echo "download, verify and unpack: median ${median} s over $ROUNDS checks (${times[*]}); target < 3 s"
echo "resident memory: ${rss_before} kB before, peak ${peak} kB (sampled every 10 ms), growth $((peak - rss_before)) kB;" \
  "high-water mark ${hwm_before} -> ${hwm_after} kB; target growth < 32768 kB"
echo "GET /api/auth during the checks:"
sed -n '/Latency Distribution/,/99%/p' "$work/busy.txt"
grep -E "requests in|Non-2xx|Socket errors" "$work/busy.txt" || true
