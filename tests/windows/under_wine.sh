#!/bin/sh
# Runs a Windows test program under Wine with its output in a file: Wine's
# own service processes, started by the first program of a prefix, inherit
# the output and live as long as the wineserver, so a pipe to them (CTest's)
# would never close.
out=$(mktemp)
wine "$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
