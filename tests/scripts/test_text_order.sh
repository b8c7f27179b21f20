#!/usr/bin/env bash
# The release link's code order (cmake/server-text-order.txt) still fits the
# code: the functions of the executor's own it names are read against the
# symbols the given build defines (nm of its server program and shared
# libraries; the sanitized test tree serves). Once too many of them are gone,
# renamed or removed, the code a start and an idle server run spreads over
# more pages again, and the idle server grows: this fails and says to write
# the order anew. Only the executor's own functions that other units may
# call are read: the test build inlines many a local function and library
# template the release build makes apart. The names are compared without
# the optimiser's clone suffixes (".cold", ".constprop.0", ".isra.0",
# ".part.0"). No time is judged.
#   tests/scripts/test_text_order.sh build/test [order file]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [order file]" >&2; exit 2; }
build="$1"
order="${2:-cmake/server-text-order.txt}"
# The share of those functions the build may lack: a fresh order lacked 0.5%
# (4 of 766, which the test build inlines), and one written 49 commits of
# start-up and idle changes before lacked 1.3% (10 of 759), its idle server
# holding 1.3-1.6 MB more of the program file.
BOUND_PCT="${BOUND_PCT:-1}"
shopt -s nullglob
programs=("$build"/bin/zentrovia-executor-server "$build"/lib/*.so "$build"/*.so)
[ -x "${programs[0]}" ] || { echo "$0: ${programs[0]} is not built" >&2; exit 2; }
# Names without the optimiser's clone suffixes; of the order's lines, the
# executor's own functions and members, none local to one unit.
strip_clones() { sed -E 's/(\.(cold|constprop|isra|part|lto_priv|localalias)(\.[0-9]+)?)+$//'; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm --defined-only "${programs[@]}" 2>/dev/null | awk 'NF >= 3 {print $NF}' | strip_clones | sort -u >"$work/defined"
sed -E 's/^[[:space:]]+|[[:space:]]+$//g; /^$/d; /\*/d; s/^\.text\.(unlikely\.|hot\.|startup\.)?//' "$order" |
  strip_clones | grep -E '^_ZN[KVR]*8executor' | grep -v '_GLOBAL__N' | sort -u >"$work/names" || true
comm -23 "$work/names" "$work/defined" >"$work/gone"
gone=$(wc -l <"$work/gone")
names=$(wc -l <"$work/names")
# Shares in hundredths of a percent, so the bound compares in whole numbers.
share=$(( names > 0 ? gone * 10000 / names : 0 ))
bound=$(awk -v b="$BOUND_PCT" 'BEGIN {printf "%d", b * 100}')
printf '%s: %d of %d of its own functions gone (%d.%02d%%, bound %s%%)\n' \
  "$order" "$gone" "$names" $((share / 100)) $((share % 100)) "$BOUND_PCT"
if [ "$share" -gt "$bound" ]; then
  head -10 "$work/gone" | sed 's/^/  gone: /'
  echo "$order no longer fits the code: run scripts/text-order to write it anew" \
    "(it needs valgrind and a release build), and commit it."
  exit 1
fi
