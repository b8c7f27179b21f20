# Sourced by the benchmark scripts.
#
# bench_default NAME FULL QUICK leaves NAME as the caller set it, or sets it
# to FULL, or with BENCH_QUICK=1 to QUICK: a few iterations that run in
# seconds. A quick run only shows that the benchmark still runs to its
# figures (the benchmarks' test, tests/scripts/test_bench_quick.sh); its
# figures are no measurement.
bench_default() {
  local value="${!1:-}"
  if [ -z "$value" ]; then
    if [ "${BENCH_QUICK:-0}" = 1 ]; then value="$3"; else value="$2"; fi
  fi
  printf -v "$1" '%s' "$value"
}

# bench_median VALUE...: the median of the values (of the middle two for an
# even count).
bench_median() {
  printf '%s\n' "$@" | sort -n |
    awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# bench_program NAME TARGET [TARGET...]: leaves NAME as the caller set it (a
# program built already), or builds the targets in the release tree BUILD
# and sets NAME to the first one's program.
bench_program() {
  local name="$1"
  shift
  [ -n "${!name:-}" ] && return
  . scripts/ccache-env
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-2}" --target "$@" >/dev/null
  printf -v "$name" '%s' "$BUILD/bin/$1"
}
