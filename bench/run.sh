#!/usr/bin/env bash
# Runs the benchmarks of a Linux build and prints one line per figure: NAME ratio VALUE (goal ...).
#   bench/run.sh BUILD_DIR [BLOCK...]   e.g. bench/run.sh build/linux, bench/run.sh build/linux batch
# The blocks are conversions, process, reference-effect, host, soak, block-tail, streams, batch,
# capture and wine-block; without any named, all run.
# Each figure is the ratio of two benchmarks of one binary, run side by side in one run (random
# interleaving, repeated), taken from their medians. The JSON of every run lands in bench/results/.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: bench/run.sh BUILD_DIR [BLOCK...]}" && pwd)
shift
ONLY=("$@")
BIN="$BUILD/bin"
RESULTS="$HERE/results"
REPETITIONS=${ZIRIR_BENCH_REPETITIONS:-12}
mkdir -p "$RESULTS"
# The machine's processors, whatever this run is pinned to (nproc counts only those it may use).
CPUS=$(getconf _NPROCESSORS_ONLN)
# want BLOCK: whether this run runs BLOCK.
want() {
  [ ${#ONLY[@]} -eq 0 ] && return 0
  local name
  for name in "${ONLY[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}
# The figures also go to results/figures.txt, under a line naming the machine they came from; those
# of a run of some blocks only to results/figures-BLOCK.txt, so that the whole run's stay.
FIGURES="$RESULTS/figures.txt"
[ ${#ONLY[@]} -eq 0 ] || FIGURES="$RESULTS/figures-$(IFS=-; echo "${ONLY[*]}").txt"
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $CPUS CPUs, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)" >"$FIGURES"
exec > >(tee -a "$FIGURES")

# run NAME REPETITIONS: runs bin/zirir-bench-NAME once, JSON to results/NAME.json.
run() {
  local name=$1 repetitions=$2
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
  (cd "$scratch" && "$binary" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$RESULTS/$name.json" \
    --benchmark_out_format=json >&2)
  rm -rf "$scratch"
}

# field NAME BENCHMARK FIELD: a field of the median of BENCHMARK in results/NAME.json (of its one
# run when it has no repetitions).
field() {
  awk -v want="\"$2\"," -v median="\"$2_median\"," -v key="\"$3\":" '
    $1 == "\"name\":" { inside = ($2 == median || $2 == want || $2 ~ "^\"" substr(want, 2, length(want) - 3) "/") }
    inside && $1 == key { sub(",", "", $2); print $2; exit }
  ' "$RESULTS/$1.json"
}

# figure LABEL NAME NUMERATOR DENOMINATOR GOAL: prints the ratio of two medians' real time.
figure() {
  local numerator denominator unit
  numerator=$(field "$2" "$3" real_time)
  denominator=$(field "$2" "$4" real_time)
  unit=$(field "$2" "$3" time_unit | tr -d '"')
  awk -v label="$1" -v n="$numerator" -v d="$denominator" -v goal="$5" -v a="$3" -v b="$4" -v u="$unit" \
    'BEGIN { printf "%s ratio %.3f (goal %s; %s %.4g %s, %s %.4g %s)\n", label, n / d, goal, a, n, u, b, d, u }'
}

# counter NAME BENCHMARK COUNTER: a counter of the median of BENCHMARK's repetitions (of its one
# run when it has no repetitions).
counter() {
  awk -v want="$2" -v key="\"$3\":" '
    $1 == "\"name\":" { name = $2; gsub(/[",]/, "", name); sub("/iterations:[0-9]+", "", name); sub("/real_time", "", name)
      inside = (name == want "_median" || name == want) }
    inside && $1 == key { sub(",", "", $2); print $2; exit }
  ' "$RESULTS/$1.json"
}

# paired LABEL BENCHMARK GOAL: a figure of the conversion benchmarks, the median ratio of pairs of
# batches of both sides measured one after the other.
paired() {
  awk -v label="$1" -v r="$(counter conversions "$2" ratio)" -v m="$(counter conversions "$2" measured_ns)" \
    -v a="$(counter conversions "$2" against_ns)" -v goal="$3" -v what="$4" \
    'BEGIN { printf "%s ratio %.3f (goal %s; %s: %.1f ns against %.1f ns a block)\n", label, r, goal, what, m, a }'
}

status=0
if ! want conversions; then :
elif run conversions "$REPETITIONS"; then
  # The kernel the library picks on this machine, and the SSE2 baseline for information.
  kernel=$(grep -o '"machine_kernel": "[A-Za-z0-9]*"' "$RESULTS/conversions.json" | cut -d'"' -f4)
  paired conversion-in "InputVsMemcpy/$kernel" "<= 1.15" "$kernel kernel, memcpy of the bytes read"
  paired conversion-out "OutputVsMemcpy/$kernel" "<= 1.3" "$kernel kernel, memcpy of the bytes read"
  paired conversion-in-scalar "InputVsScalar/$kernel" "none, for information" "$kernel kernel, the one-sample definition"
  paired conversion-out-scalar "OutputVsScalar/$kernel" "none, for information" "$kernel kernel, the one-sample definition"
  paired conversion-in-misaligned "InputMisalignedVsAligned/$kernel" "none, for information" "samples at an odd address, aligned ones"
  if [ "$kernel" != Sse2 ]; then
    paired conversion-in-sse2 InputVsMemcpy/Sse2 "none, for information" "SSE2 kernel, memcpy"
    paired conversion-out-sse2 OutputVsMemcpy/Sse2 "none, for information" "SSE2 kernel, memcpy"
  fi
else
  status=1
fi
if ! want process; then :
elif run process "$REPETITIONS"; then
  # Block for block in one loop (each timed on its own), so both sides share the page cache and
  # writeback at every moment; the two run separately are shown for information.
  awk -v n="$(field process Alternating library_ns)" -v d="$(field process Alternating floor_ns)" \
    -v p="$(field process Process real_time)" -v f="$(field process Floor real_time)" \
    'BEGIN { printf "process-block ratio %.3f (goal <= 1.05; block for block: library %.0f ns, floor %.0f ns; run separately: %.0f ns, %.0f ns)\n", n / d, n, d, p, f }'
else
  status=1
fi
if ! want reference-effect; then :
elif run reference-effect "$REPETITIONS"; then
  figure reference-effect reference-effect ReferenceApoProcess ReferenceMemcpy "none, for information"
else
  status=1
fi
# A one-hour recording per run: a few repetitions, by wall-clock time.
if ! want host; then :
elif run host "${ZIRIR_BENCH_HOST_REPETITIONS:-5}"; then
  figure host-hour host HostWithLibrary HostFloor "<= 1.05"
  awk -v f="$(field host HostWithLibrary realtime_factor)" -v g="$(field host HostFloor realtime_factor)" \
    'BEGIN { printf "host-hour real-time factor %.0f (floor %.0f; one hour of audio in %.2f s)\n", f, g, 3600 / f }'
else
  status=1
fi
# 72,000 blocks once: every output and both dumps checked; resident memory must not grow.
if ! want soak; then :
elif run soak 1; then
  before=$(field soak Soak rss_before_kib)
  after=$(field soak Soak rss_after_kib)
  awk -v b="$before" -v a="$after" \
    'BEGIN { printf "soak-72000 ratio %.3f (goal 1.0: resident memory after 72,000 blocks / after the first 1,000; %d KiB, %d KiB)\n", a / b, b, a }'
  if grep -q '"error_occurred": true' "$RESULTS/soak.json"; then
    echo "soak-72000 FAILED: $(grep -o '"error_message": "[^"]*"' "$RESULTS/soak.json")"
    status=1
  fi
else
  status=1
fi
# Tail latency and streams (perf). Every block of an hour, library and floor block for block; the
# file system's rare stalls move single runs, so each percentile is the median of five hours.
if ! want block-tail; then :
elif run block-tail 5; then
  for p in p50 p99 p99.9 p99.99; do
    awk -v p="$p" -v n="$(counter block-tail BlockTail "library_${p}_ns")" -v d="$(counter block-tail BlockTail "floor_${p}_ns")" \
      'BEGIN { printf "block-tail %s ratio %.3f (goal <= 1.05; library %.0f ns, floor %.0f ns)\n", p, n / d, n, d }'
  done
  awk -v n="$(counter block-tail BlockTail library_max_ns)" -v d="$(counter block-tail BlockTail floor_max_ns)" \
    'BEGIN { printf "block-tail max %.2f ms (goal none, for information: the budget is 50 ms; floor %.2f ms; median of the five maxima)\n", n / 1e6, d / 1e6 }'
else
  status=1
fi
# N processes side by side, each an hour of blocks; not pinned to fewer cores than it starts.
if want streams; then
  echo "== running streams" >&2
  scratch="$BUILD/bench-scratch/streams"
  rm -rf "$scratch" && mkdir -p "$scratch"
  if (cd "$scratch" && taskset -c "0-$((CPUS - 1))" "$BIN/zirir-bench-streams") >"$RESULTS/streams.txt"; then
    awk -v cores="$CPUS" '$1 == "streams" && $2 > 1 {
        goal = ($2 >= cores && $2 > 4) ? "none, for information" : "<= 1.05"
        note = ($8 >= $10) ? sprintf("; dirty pages reached the kernel'"'"'s throttle (%d of %d MB): the disk'"'"'s write-back sets this figure", $8, $10) : sprintf("; dirty pages peaked at %d MB, below the throttle at %d MB", $8, $10)
        printf "streams-%d ratio %.3f (goal %s; %d ms per process for an hour of blocks; the floor'"'"'s streams slow down %.3f%s)\n", $2, $4, goal, $6, $12, note
      }' "$RESULTS/streams.txt"
  else
    echo "streams FAILED" && status=1
  fi
  rm -rf "$scratch"
fi

# Corpora through the batch, on every CPU whatever this run is pinned to (as the streams). The
# sides of each figure alternate round after round (ZIRIR_BENCH_BATCH_ROUNDS, at least 5); each
# figure is the median over the rounds, with the lowest and highest. A batch lasts about a second
# and moves with the machine's other load by more than the library costs: the floor does a part of
# the library's work, so a batch-corpus ratio below 1 shows that load, and is marked unreliable.
if want batch; then
  echo "== running batch" >&2
  scratch="$BUILD/bench-scratch/batch"
  rm -rf "$scratch" && mkdir -p "$scratch"
  if (cd "$scratch" && taskset -c "0-$((CPUS - 1))" "$BIN/zirir-bench-batch" \
    --benchmark_out="$RESULTS/batch.json" --benchmark_out_format=json >&2); then
    c() { counter batch "$1/repeats:1/manual_time" "$2"; }
    awk -v r="$(c BatchCorpus ratio)" -v lo="$(c BatchCorpus ratio_min)" -v hi="$(c BatchCorpus ratio_max)" \
      -v n="$(c BatchCorpus rounds)" -v a="$(c BatchCorpus measured_ms)" -v b="$(c BatchCorpus against_ms)" \
      'BEGIN {
        judged = r < 1 ? "UNRELIABLE, not judged against the goal <= 1.10: below 1, where the floor does a part of the library'"'"'s work, the load moved the runs more than the library costs" : "goal <= 1.10"
        printf "batch-corpus ratio %.3f (%s; median of %d rounds, library and floor alternating, from %.3f to %.3f; library %.0f ms, floor %.0f ms)\n", r, judged, n, lo, hi, a, b }'
    awk -v f="$(c BatchCorpus measured_realtime_factor)" -v g="$(c BatchCorpus against_realtime_factor)" \
      'BEGIN { printf "batch-corpus real-time factor %.0f (floor %.0f; 300 recordings of 2 to 10 s, 30 minutes, at the default --jobs)\n", f, g }'
    for jobs in 2 4 "$CPUS"; do
      awk -v n="$jobs" -v r="$(c BatchScaling "ratio_$jobs")" -v lo="$(c BatchScaling "ratio_${jobs}_min")" \
        -v hi="$(c BatchScaling "ratio_${jobs}_max")" -v rounds="$(c BatchScaling rounds)" \
        -v rate="$(c BatchScaling "rate_$jobs")" -v one="$(c BatchScaling rate_1)" -v busy="$(c BatchScaling "busy_$jobs")" \
        'BEGIN { printf "batch-scaling-%d ratio %.3f (goal >= 0.9; median of %d rounds, from %.3f to %.3f; recordings a second at --jobs %d against %d times --jobs 1: %.1f against %.1f; the CPUs %.0f%% busy)\n", n, r, rounds, lo, hi, n, n, rate, one, 100 * busy }'
    done
    best=0 best_multiple=0
    for multiple in 1 2 4 8 16 32; do
      f=$(c BatchJobs "realtime_factor_$multiple")
      awk -v n="$((multiple * CPUS))" -v m="$multiple" -v f="$f" -v lo="$(c BatchJobs "realtime_factor_${multiple}_min")" \
        -v hi="$(c BatchJobs "realtime_factor_${multiple}_max")" -v rounds="$(c BatchJobs rounds)" \
        -v busy="$(c BatchJobs "busy_$multiple")" \
        'BEGIN { printf "batch-jobs-%d real-time factor %.0f (goal none, for information: %d jobs a CPU over 1,800 mono recordings of 2 to 10 s, 3 hours; median of %d rounds, from %.0f to %.0f; the CPUs %.0f%% busy)\n", n, f, m, rounds, lo, hi, 100 * busy }'
      if awk -v f="$f" -v b="$best" 'BEGIN { exit !(f > b) }'; then best=$f best_multiple=$multiple; fi
    done
    awk -v d="$(c BatchJobs realtime_factor_16)" -v b="$best" -v m="$best_multiple" \
      'BEGIN { printf "batch-jobs-default ratio %.3f (goal none, for information: the real-time factor at the default of 16 jobs a CPU against the sweep'"'"'s best, at %d a CPU)\n", d / b, m }'
    awk -v b="$(counter batch WorkerMemory/repeats:1/manual_time rss_after_10_kib)" \
      -v a="$(counter batch WorkerMemory/repeats:1/manual_time rss_after_1000_kib)" \
      'BEGIN { printf "batch-worker-memory ratio %.3f (goal 1.0: a worker'"'"'s resident memory after 1,000 recordings / after the first 10; %d KiB, %d KiB)\n", a / b, b, a }'
    awk -v r="$(c LoopCorpus ratio)" -v lo="$(c LoopCorpus ratio_min)" -v hi="$(c LoopCorpus ratio_max)" \
      -v n="$(c LoopCorpus rounds)" -v a="$(c LoopCorpus measured_ms)" -v b="$(c LoopCorpus against_ms)" \
      'BEGIN { printf "batch-vs-loop ratio %.3f (goal <= 0.1; median of %d rounds, batch and loop alternating, from %.3f to %.3f; batch %.0f ms, loop %.0f ms)\n", r, n, lo, hi, a, b }'
    awk -v f="$(c LoopCorpus measured_realtime_factor)" -v g="$(c LoopCorpus against_realtime_factor)" \
      'BEGIN { printf "batch-vs-loop real-time factor %.0f (xargs -P150, a fresh working folder per run: %.0f; 600 recordings of 3 s)\n", f, g }'
  else
    echo "batch FAILED" && status=1
  fi
  rm -rf "$scratch"
fi

# Live capture: an hour from a prepared device as fast as it delivers, against the
# file mode on the same samples; the block call's times from each run's summary.
if ! want capture; then :
elif run capture "${ZIRIR_BENCH_CAPTURE_REPETITIONS:-3}"; then
  figure capture-vs-file capture CaptureHour FileHour "<= 1.10"
  awk -v m="$(counter capture CaptureHour max_after_first_ns)" -v first="$(counter capture CaptureHour max_ns)" \
    -v p50="$(counter capture CaptureHour p50_ns)" -v p99="$(counter capture CaptureHour p99_ns)" \
    -v p999="$(counter capture CaptureHour p99.9_ns)" \
    'BEGIN { printf "capture-worst-block ratio %.4f (goal <= 0.1 of the 50 ms budget; longest block call after the first %.3f ms, p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms; the first, with the library'"'"'s one-time 100 ms wait, %.1f ms)\n", m / 50e6, m / 1e6, p50 / 1e6, p99 / 1e6, p999 / 1e6, first / 1e6 }'
  awk -v p999="$(counter capture FileHour p99.9_ns)" -v p50="$(counter capture FileHour p50_ns)" \
    -v p99="$(counter capture FileHour p99_ns)" -v m="$(counter capture FileHour max_after_first_ns)" \
    'BEGIN { printf "block-p99.9 %.3f ms (goal none, for information: the file mode over 72,000 blocks with both dumps; p50 %.3f ms, p99 %.3f ms, longest after the first %.3f ms)\n", p999 / 1e6, p50 / 1e6, p99 / 1e6, m / 1e6 }'
else
  status=1
fi

# The same per-block call of the Windows DLL under Wine, against a floor with the block's one
# debugger text, a wineserver round trip (ZIRIR_BENCH_WINE=0 skips).
if want wine-block && [ "${ZIRIR_BENCH_WINE:-1}" != 0 ] && [ -x /usr/lib/wine/wine64 ]; then
  WINDOWS_BUILD="$(dirname "$BUILD")/windows-bench"
  echo "== building the Windows benchmark in $WINDOWS_BUILD" >&2
  (cd "$HERE/.." && cmake --preset windows -B "$WINDOWS_BUILD" -DZIRIR_BUILD_BENCH=ON \
    -DZIRIR_BUILD_TESTS=OFF >/dev/null && cmake --build "$WINDOWS_BUILD" --target zirir-bench-wine-block >&2)
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/zirir-bench-wine.XXXXXX")
  export WINEPREFIX=$prefix WINEDEBUG=-all
  "$HERE/../cmake/wine.sh" wineboot --init >/dev/null 2>&1
  # The server wineboot started must be gone before a persistent one can take the prefix.
  wineserver -w
  wineserver -p
  "$HERE/../cmake/wine.sh" cmd /c exit </dev/null >/dev/null 2>&1
  echo "== running wine-block" >&2
  # The library's own texts share standard output; the two figures are picked out of it.
  "$HERE/../cmake/wine.sh" "$WINDOWS_BUILD/bin/zirir-bench-wine-block.exe" 2>/dev/null </dev/null \
    | grep -oE '(library_ns|floor_ns|ratio) [0-9.]+' >"$RESULTS/wine-block.txt" || true
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  library=$(awk '$1 == "library_ns" { print $2 }' "$RESULTS/wine-block.txt")
  floor=$(awk '$1 == "floor_ns" { print $2 }' "$RESULTS/wine-block.txt")
  ratio=$(awk '$1 == "ratio" { print $2 }' "$RESULTS/wine-block.txt")
  if [ -n "$library" ] && [ -n "$floor" ] && [ -n "$ratio" ]; then
    awk -v r="$ratio" -v n="$library" -v d="$floor" \
      'BEGIN { printf "wine-block ratio %.3f (goal <= 1.10; median of rounds; library %d ns, floor with one debugger text %d ns per block)\n", r, n, d }'
  else
    echo "wine-block FAILED" && status=1
  fi
fi
echo "# finished $(date -u +%Y-%m-%dT%H:%M:%SZ), load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
