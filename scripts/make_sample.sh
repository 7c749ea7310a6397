#!/bin/sh
# Makes the shipped sample: a few spoken English lines over a still picture (sample.mp4) and
# their subtitles (sample.srt), into the folder given as the only argument. Needs ffmpeg and
# espeak-ng; the output is the same on every run, so nothing binary is kept in the repository.
set -eu
out=${1:?usage: make_sample.sh OUTPUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

set -- \
  "Welcome to Lumora." \
  "Play a line, then say it back out loud." \
  "Click any word to look it up." \
  "Slow down the hard parts and repeat them." \
  "Have fun learning!"

srt="$work/sample.srt"
: > "$srt"
list="$work/parts.txt"
: > "$list"
start=0
n=0
fmt_time() {
  # milliseconds -> hh:mm:ss,mmm
  ms=$1
  printf '%02d:%02d:%02d,%03d' $((ms / 3600000)) $((ms / 60000 % 60)) $((ms / 1000 % 60)) $((ms % 1000))
}
for line in "$@"; do
  n=$((n + 1))
  espeak-ng -v en-us -s 150 -w "$work/raw$n.wav" "$line"
  # Every line becomes a 16 kHz mono piece followed by 0.6 s of silence.
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/raw$n.wav" \
    -af "apad=pad_dur=0.6" -ar 16000 -ac 1 -c:a pcm_s16le "$work/part$n.wav"
  bytes=$(stat -c %s "$work/part$n.wav")
  speech_bytes=$(stat -c %s "$work/raw$n.wav")
  # 44-byte headers; espeak-ng writes 22050 Hz mono 16-bit.
  speech_ms=$(( (speech_bytes - 44) * 1000 / 44100 ))
  total_ms=$(( (bytes - 44) * 1000 / 32000 ))
  printf '%d\n%s --> %s\n%s\n\n' "$n" "$(fmt_time $start)" "$(fmt_time $((start + speech_ms)))" \
    "$line" >> "$srt"
  echo "file 'part$n.wav'" >> "$list"
  start=$((start + total_ms))
done

ffmpeg -nostdin -hide_banner -loglevel error -y -f concat -safe 0 -i "$list" -c:a pcm_s16le \
  "$work/speech.wav"
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=0x1f3b57:s=640x360:r=10" -i "$work/speech.wav" \
  -vf "drawbox=x=40:y=140:w=560:h=80:color=0xf2c14e@1:t=fill" \
  -shortest -c:v libx264 -preset veryfast -tune stillimage -pix_fmt yuv420p -c:a aac -b:a 96k \
  -movflags +faststart "$work/sample.mp4"
mv "$work/sample.mp4" "$out/sample.mp4"
mv "$srt" "$out/sample.srt"
