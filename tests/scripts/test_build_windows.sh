#!/usr/bin/env bash
# scripts/build-windows refuses to go on without what it needs, and never
# hands out a library prefix that an interrupted run left without its
# stamp. Offline: its --prefix mode asks no archive.
set -uo pipefail
cd "$(dirname "$0")/../.."
fails=0
check() {  # name, expected text, actual text
  if [[ "$3" == *"$2"* ]]; then echo "ok   $1"; else echo "FAIL $1: wanted \"$2\", got \"$3\""; fails=$((fails + 1)); fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A machine without the cross-compiler: one sentence naming the package.
mkdir "$tmp/bin"
for t in bash dirname sed awk cat sort cut sha256sum find cmp mkdir mv rm cp touch dpkg-query; do
  p=$(command -v "$t") && ln -s "$p" "$tmp/bin/$t"
done
out=$(PATH="$tmp/bin" bash scripts/build-windows --prefix 2>&1)
check "missing toolchain" \
  "x86_64-w64-mingw32-gcc-posix is missing; install the Debian package gcc-mingw-w64-x86-64-posix" "$out"

# No run has chosen the versions yet.
export ZENTROVIA_WINDOWS_CACHE=$tmp/cache
out=$(scripts/build-windows --prefix 2>&1)
check "cold cache" "The Windows libraries are not built yet; run scripts/build-windows --libs." "$out"

# The versions chosen and their prefix filled, but no stamp: not handed out.
mkdir -p "$tmp/cache/apt/lists"
printf '%s\n' "openssl 3.0.20-1~deb12u2" "libzstd 1.5.4+dfsg2-5" "sqlite3 3.40.1-2+deb12u2" "expat 2.5.0-1+deb12u2" \
  "libsodium 1.0.18-1+deb12u1" "libarchive 3.6.2-1+deb12u5" "curl 7.88.1-10+deb12u15" "icu 72.1-3+deb12u1" \
  >"$tmp/cache/apt/lists/.chosen"
out=$(scripts/build-windows --prefix 2>&1)
prefix=$(sed -n 's/.*(no finished \(.*\)); run.*/\1/p' <<<"$out")
check "prefix named" "$tmp/cache/" "$prefix"
mkdir -p "$prefix/lib" && touch "$prefix/lib/libssl.a"
out=$(scripts/build-windows --prefix 2>&1) && fails=$((fails + 1))
check "half-built prefix refused" "not built yet (no finished $prefix)" "$out"

# The headers alone have a folder of their own, from the same versions,
# offline, and are never handed out as the libraries.
mkdir -p "$tmp/cache/sources"
while read -r p v; do touch "$tmp/cache/sources/${p}_${v#*:}.dsc"; done <"$tmp/cache/apt/lists/.chosen"
out=$(scripts/build-windows --headers 2>&1) && fails=$((fails + 1))
check "headers from the chosen sources" "The source package openssl 3.0.20-1~deb12u2 could not be unpacked." "$out"
headers=$(ls -d "$tmp"/cache/headers-* 2>/dev/null | grep -v "\.work$")
check "headers folder apart" "$tmp/cache/headers-" "$headers"
touch "$headers/stamp" "$headers/headers-only"
out=$(scripts/build-windows --headers 2>&1)
check "finished headers given" "$headers" "$out"
out=$(scripts/build-windows --prefix 2>&1) && fails=$((fails + 1))
check "headers are no library prefix" "not built yet (no finished $prefix)" "$out"

touch "$prefix/stamp"
out=$(scripts/build-windows --prefix 2>&1)
check "finished prefix given" "$prefix" "$out"
[ "$fails" -eq 0 ]
