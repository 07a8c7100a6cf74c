#!/usr/bin/env bash
# Makes speech-4ch.flac, the demo's recording: ten seconds of synthetic speech reaching four
# microphones in phase (a talker in front of a small broadside array), each microphone with its
# own pink noise, and a 50 Hz hum common to all. Run once; the result is kept in the repository.
# Needs espeak-ng and sox. sox -R makes the noise repeatable, so a rerun gives the same file.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

text="The quick brown fox jumps over the lazy dog. Four microphones listen in a quiet room"
text+=" with a humming fan. Each block goes through the effect, and the noise falls away."
espeak-ng -v en-gb -s 172 -w "$work/voice.wav" "$text"
# 16 kHz, peaks at -15 dBFS, a short lead-in; under ten seconds, which the noise and hum fill.
sox -D "$work/voice.wav" -r 16000 -b 16 "$work/speech.wav" rate -v norm -15 pad 0.25

# One long noise, cut in four, gives each microphone noise of its own.
sox -D -R -n -r 16000 -b 16 -c 1 "$work/noise.wav" synth 40 pinknoise vol 0.006
sox -D -R -n -r 16000 -b 16 -c 1 "$work/hum.wav" synth 10 sine 50 vol 0.02
for mic in 0 1 2 3; do
  sox -D "$work/noise.wav" "$work/noise$mic.wav" trim $((mic * 10)) 10
  sox -D -m -v 1 "$work/speech.wav" -v 1 "$work/noise$mic.wav" -v 1 "$work/hum.wav" \
    "$work/mic$mic.wav"
done
sox -D -M "$work/mic0.wav" "$work/mic1.wav" "$work/mic2.wav" "$work/mic3.wav" \
  -b 16 -C 8 speech-4ch.flac
soxi speech-4ch.flac
