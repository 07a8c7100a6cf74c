#!/usr/bin/env bash
# Runs the benchmarks of a Linux build and prints one line per figure: NAME ratio VALUE (goal ...).
#   bench/run.sh BUILD_DIR        e.g. bench/run.sh build/linux
# Each figure is the ratio of two benchmarks of one binary, run side by side in one run (random
# interleaving, repeated), taken from their medians. The JSON of every run lands in bench/results/.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)
BIN="$BUILD/bin"
RESULTS="$HERE/results"
REPETITIONS=${ZIRIR_BENCH_REPETITIONS:-12}
mkdir -p "$RESULTS"

# run NAME [extra benchmark arguments]: runs bin/zirir-bench-NAME once, JSON to results/NAME.json.
run() {
  local name=$1
  shift
  local binary="$BIN/zirir-bench-$name"
  if [ ! -x "$binary" ]; then
    echo "== $name: $binary not built" >&2
    return 1
  fi
  echo "== running $name" >&2
  # In a scratch directory of the build: drive C, where the library puts its dump directory.
  local scratch="$BUILD/bench-scratch/$name"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  (cd "$scratch" && "$binary" --benchmark_repetitions="$REPETITIONS" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$RESULTS/$name.json" \
    --benchmark_out_format=json "$@" >&2)
  rm -rf "$scratch"
}

# field NAME BENCHMARK FIELD: a field of the median of BENCHMARK in results/NAME.json.
field() {
  awk -v want="\"$2_median\"," -v key="\"$3\":" '
    $1 == "\"name\":" { inside = ($2 == want) }
    inside && $1 == key { sub(",", "", $2); print $2; exit }
  ' "$RESULTS/$1.json"
}

# figure LABEL NAME NUMERATOR DENOMINATOR GOAL: prints the ratio of two medians' real time.
figure() {
  local numerator denominator
  numerator=$(field "$2" "$3" real_time)
  denominator=$(field "$2" "$4" real_time)
  awk -v label="$1" -v n="$numerator" -v d="$denominator" -v goal="$5" -v a="$3" -v b="$4" \
    'BEGIN { printf "%s ratio %.3f (goal %s; %s %.4g ns, %s %.4g ns)\n", label, n / d, goal, a, n, b, d }'
}

status=0
if run conversions; then
  figure conversion-in conversions InputConversion InputMemcpy "<= 1.5"
  figure conversion-out conversions OutputConversion OutputMemcpy "<= 1.5"
else
  status=1
fi
if run process; then
  figure process-block process Process Floor "<= 1.05"
else
  status=1
fi
exit $status
