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
nm --defined-only "${programs[@]}" 2>/dev/null | awk 'NF >= 3 {print $NF}' |
  python3 -c '
import re, sys
order, bound = sys.argv[1], float(sys.argv[2])
clone = re.compile(r"(\.(cold|constprop|isra|part|lto_priv|localalias)(\.\d+)?)+$")
# Functions and members of the executor namespace, none local to one unit.
own = re.compile(r"^_ZN[KVR]*8executor")
defined = {clone.sub("", s.strip()) for s in sys.stdin}
names = set()
for line in open(order):
    line = line.strip()
    if not line or "*" in line:
        continue
    name = clone.sub("", re.sub(r"^\.text\.(unlikely\.|hot\.|startup\.)?", "", line))
    if own.match(name) and "_GLOBAL__N" not in name:
        names.add(name)
gone = sorted(n for n in names if n not in defined)
share = 100.0 * len(gone) / max(len(names), 1)
print(f"{order}: {len(gone)} of {len(names)} of its own functions gone ({share:.1f}%, bound {bound:g}%)")
if share > bound:
    for n in gone[:10]:
        print("  gone: " + n)
    print(f"{order} no longer fits the code: run scripts/text-order to write it anew "
          "(it needs valgrind and a release build), and commit it.")
    sys.exit(1)
' "$order" "$BOUND_PCT"
