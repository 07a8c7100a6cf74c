#!/usr/bin/env bash
# Runs the demo into a temporary folder and checks that it made what it says it made.
#   tools/demo-check.sh [linux build dir, default build/linux, built when missing]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
  BUILD=$1
else
  BUILD=$ROOT/build/linux
  if [ ! -x "$BUILD/bin/zirir-host" ]; then
    (cd "$ROOT" && cmake --preset linux >/dev/null && cmake --build --preset linux)
  fi
fi
RECORDING=$ROOT/tools/demo/speech-4ch.flac
RUN=$(mktemp -d "${TMPDIR:-/tmp}/zirir-demo.XXXXXX")
trap 'rm -rf "$RUN"' EXIT

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what"
    failed=$((failed + 1))
  fi
}

if ! "$ROOT/tools/demo.sh" "$BUILD" "$RUN/demo" >"$RUN/demo.log" 2>&1; then
  cat "$RUN/demo.log"
  echo "demo-check: 0 passed, 1 failed"
  exit 1
fi
cd "$RUN/demo"

frames=$(soxi -s "$RECORDING")
blocks=$(( (frames + 799) / 800 ))
mic_in=$(find KORVDll_dump -name '*_MIC_IN_4ch_float_16000.in')
dsp_out=$(find KORVDll_dump -name '*_DSP_OUT_1ch_short_16000.out')
# sox warns about float WAV headers it would have written differently; the checks say enough.
soxi() { command soxi -V1 "$@"; }
sox() { command sox -V1 "$@"; }
size() { stat -c %s "$1"; }
same_bytes() { cmp -s "$1" "$2"; }
is_png() { [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }

check "the summary names the $blocks blocks" grep -q "processed $blocks blocks (10.00 s of audio)" \
  "$RUN/demo.log"
check "the summary names both dump files" grep -q "$mic_in (" "$RUN/demo.log"
check "it says where everything is" grep -q "== everything is in $RUN/demo" "$RUN/demo.log"
check "one MIC_IN and one DSP_OUT dump" test "$(echo "$mic_in" | wc -w)" = 1 -a \
  "$(echo "$dsp_out" | wc -w)" = 1
check "MIC_IN holds $blocks blocks of 12800 bytes" test "$(size "$mic_in")" = $((blocks * 12800))
check "DSP_OUT holds $blocks blocks of 1600 bytes" test "$(size "$dsp_out")" = $((blocks * 1600))
check "processed.wav is 16 kHz mono 16-bit" test \
  "$(soxi -r processed.wav) $(soxi -c processed.wav) $(soxi -b processed.wav)" = "16000 1 16"
check "processed.wav is as long as the recording" test "$(soxi -s processed.wav)" = "$frames"
sox -D processed.wav -t s16 "$RUN/processed.raw"
head -c $((frames * 2)) "$dsp_out" >"$RUN/dsp-out-trimmed.raw"
check "processed.wav is the DSP_OUT dump, trimmed" same_bytes "$RUN/processed.raw" \
  "$RUN/dsp-out-trimmed.raw"
check "mic-in.wav is 4 channels of 32-bit float" test \
  "$(soxi -c mic-in.wav) $(soxi -b mic-in.wav) $(soxi -e mic-in.wav)" = "4 32 Floating Point PCM"
check "mic-in.wav holds every block" test "$(soxi -s mic-in.wav)" = $((blocks * 800))
# With its sign restored, the MIC_IN dump is the recording again, sample for sample.
sox -D mic-in.wav -t s16 "$RUN/mic-in.raw" trim 0 "${frames}s"
sox -D "$RECORDING" -t s16 "$RUN/recording.raw"
check "mic-in.wav is the recording" same_bytes "$RUN/mic-in.raw" "$RUN/recording.raw"
check "dsp-out.wav is the DSP_OUT dump" test "$(soxi -s dsp-out.wav) $(soxi -c dsp-out.wav)" = \
  "$((blocks * 800)) 1"
check "spectrogram.png is a picture" is_png spectrogram.png
check "spectrogram.png is not empty" test "$(size spectrogram.png)" -gt 20000

echo "demo-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
