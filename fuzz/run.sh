#!/usr/bin/env bash
# Builds the linux-fuzz preset and runs every fuzzer: first over its kept regression inputs, then
# all side by side for ZIRIR_FUZZ_SECONDS (30) seconds each, a fuzzer with a seed writer
# (bin/zirir-seeds-NAME) from the seeds it writes.
#   fuzz/run.sh [BUILD_DIR]      (default: build/linux-fuzz)
# A crash stops the run; its input is left in BUILD_DIR/fuzz-artifacts/. Fixed crashes are kept as
# regression inputs in fuzz/regressions/<fuzzer>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-$ROOT/build/linux-fuzz}
SECONDS_EACH=${ZIRIR_FUZZ_SECONDS:-30}
JOBS=$(nproc 2>/dev/null || echo 2)

cmake --preset linux-fuzz -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# libFuzzer's own runtime is linked ahead of the shared sanitizer runtime; that order is harmless.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/fuzz/lsan-suppressions.txt}

mkdir -p "$BUILD/fuzz-artifacts"
fuzzers=("$BUILD"/bin/zirir-fuzz-*)
for fuzzer in "${fuzzers[@]}"; do
  name=${fuzzer##*/zirir-fuzz-}
  regressions="$ROOT/fuzz/regressions/$name"
  if compgen -G "$regressions/*" >/dev/null; then
    echo "== fuzz $name: regression inputs"
    "$fuzzer" -artifact_prefix="$BUILD/fuzz-artifacts/$name-" "$regressions"/* >"$BUILD/fuzz-artifacts/$name.log" 2>&1 ||
      { tail -n 40 "$BUILD/fuzz-artifacts/$name.log"; echo "== fuzz $name: a regression input fails" >&2; exit 1; }
  fi
done

# The fuzzers run side by side, each in a scratch directory of its own: those that drive the
# library leave its dump directory there.
echo "== fuzz ${fuzzers[*]##*/zirir-fuzz-}: ${SECONDS_EACH} s each, in parallel"
pids=()
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zirir-fuzz.XXXXXX")
for fuzzer in "${fuzzers[@]}"; do
  name=${fuzzer##*/zirir-fuzz-}
  regressions="$ROOT/fuzz/regressions/$name"
  corpus="$BUILD/fuzz-corpus/$name"
  mkdir -p "$corpus" "$regressions" "$scratch/$name"
  # A fuzzer with a seed writer starts from what it writes, afresh each run.
  seeds=()
  if [ -x "$BUILD/bin/zirir-seeds-$name" ]; then
    rm -rf "$BUILD/fuzz-seeds/$name"
    "$BUILD/bin/zirir-seeds-$name" "$BUILD/fuzz-seeds/$name" >/dev/null
    seeds=("$BUILD/fuzz-seeds/$name")
  fi
  (cd "$scratch/$name" && exec "$fuzzer" -max_total_time="$SECONDS_EACH" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$name-" "$corpus" "$regressions" \
    "${seeds[@]}" >"$BUILD/fuzz-artifacts/$name.log" 2>&1) &
  pids+=($!)
done
failed=0
for i in "${!fuzzers[@]}"; do
  name=${fuzzers[$i]##*/zirir-fuzz-}
  if wait "${pids[$i]}"; then
    echo "== fuzz $name: $(grep -m1 -E '^stat::number_of_executed_units' "$BUILD/fuzz-artifacts/$name.log" | awk '{ print $2 }') runs, no failure"
  else
    tail -n 40 "$BUILD/fuzz-artifacts/$name.log"
    echo "== fuzz $name FAILED; inputs in $BUILD/fuzz-artifacts/" >&2
    failed=1
  fi
done
rm -rf "$scratch"
exit $failed
