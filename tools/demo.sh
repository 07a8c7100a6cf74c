#!/usr/bin/env bash
# The demo: runs zirir-host on the shipped recording in a folder of its own, converts the two dump
# files the library wrote to WAV, draws a spectrogram of input and output, and says where it all is.
#   tools/demo.sh <linux build dir> [output folder, default <build dir>/demo]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?usage: tools/demo.sh <linux build dir> [output folder]}" && pwd)
RUN=${2:-$BUILD/demo}
HOST=$BUILD/bin/zirir-host
RECORDING=$ROOT/tools/demo/speech-4ch.flac

if [ ! -x "$HOST" ]; then
  echo "demo: $HOST is missing; build the linux preset first" >&2
  exit 1
fi
# A fresh folder each time, so that its KORVDll_dump holds this run's two files only.
rm -rf "$RUN"
mkdir -p "$RUN"
cd "$RUN"

echo "== processing $RECORDING ($(soxi -d "$RECORDING"), $(soxi -c "$RECORDING") channels," \
  "$(soxi -r "$RECORDING") Hz)"
if ! "$HOST" "$RECORDING" processed.wav >library-stdout.txt 2>host.log; then
  cat host.log >&2
  exit 1
fi
cat host.log
echo "== the library's standard output"
cat library-stdout.txt
echo

echo "== converting the dump files"
mic_in=$(find KORVDll_dump -name '*_MIC_IN_*.in' | head -n 1)
dsp_out=$(find KORVDll_dump -name '*_DSP_OUT_*.out' | head -n 1)
if [ -z "$mic_in" ] || [ -z "$dsp_out" ]; then
  echo "demo: the library wrote no dump files in $RUN/KORVDll_dump" >&2
  exit 1
fi
"$HOST" convert-dump "$mic_in" mic-in.wav --restore-sign
"$HOST" convert-dump "$dsp_out" dsp-out.wav

echo "== drawing the spectrogram"
# Microphone 0 of the recording above, the library's output below, on one time axis.
sox "$RECORDING" input-mic0.wav remix 1
sox -M input-mic0.wav processed.wav -n spectrogram -x 1000 -y 257 -z 90 \
  -t "zirir-host demo: microphone 0 (top) and the library's output (bottom)" \
  -c "$(basename "$RECORDING")" -o spectrogram.png

cat <<'TEXTS'
== what the library's texts above mean
  "ZIRIR_SST_API, PickMMDevice", then "Unable to get default device for role 0: 80070490":
      the library looks for the default capture device to describe it to the effect. A machine
      without one gets the second text (80070490 is Windows' "element not found") and the effect
      is told of no device, which processing does not need; with one, the second text is "Able
      to get default device for role".
  "Created a WAVE file at c:\KORVDll_dump\...": one text per dump file. The library ends these
      two texts with no line break, so they run together on one line; that is how it has always
      written them. c:\KORVDll_dump is the KORVDll_dump folder in the working directory here.
TEXTS
cat <<SUMMARY
== everything is in $RUN
  processed.wav        the library's output, 16 kHz mono 16-bit
  mic-in.wav           the MIC_IN dump as WAV (4 channels, 32-bit float, sign restored)
  dsp-out.wav          the DSP_OUT dump as WAV (mono 16-bit)
  spectrogram.png      microphone 0 and the output, one above the other
  input-mic0.wav       microphone 0 of the recording, as drawn
  $mic_in
  $dsp_out
                       the raw dump files
  host.log             what zirir-host said; library-stdout.txt: what the library printed
SUMMARY
