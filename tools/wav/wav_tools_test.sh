#!/bin/sh
# The WAV-reading tools (vtl-mp3enc, vtl-nellyenc) read their input as a stream and check its
# header first: a device or a huge sparse file is refused from its first bytes with a clear
# message (not read whole into memory), and a streamed WAV whose data size is unknown
# (0xFFFFFFFF) encodes to its end. The time-outs only catch a run that reads without end.
# usage: wav_tools_test.sh BIN_DIR
set -u
BIN=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
truncate -s 8G "$T/sparse.wav"
for tool in vtl-mp3enc vtl-nellyenc; do
  for input in /dev/zero "$T/sparse.wav"; do
    timeout 60 "$BIN/$tool" "$input" "$T/out" > "$T/msg.txt" 2>&1
    rc=$?
    [ $rc = 1 ] || { cat "$T/msg.txt"; fail "$tool $input exited $rc"; }
    grep -q "not a RIFF/WAVE file" "$T/msg.txt" || { cat "$T/msg.txt"; fail "$tool $input: no clear message"; }
  done
done
# A WAV header as a live writer leaves it (sizes unknown), then one second of a tone.
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=500:sample_rate=22050:duration=1 -ac 1 -f s16le "$T/pcm" ||
  fail "ffmpeg"
{ printf 'RIFF\377\377\377\377WAVEfmt \020\000\000\000\001\000\001\000\042\126\000\000\104\254\000\000\002\000\020\000'
  printf 'data\377\377\377\377'; cat "$T/pcm"; } > "$T/live.wav"
timeout 120 "$BIN/vtl-mp3enc" "$T/live.wav" "$T/live.mp3" || fail "vtl-mp3enc on a live WAV"
timeout 120 "$BIN/vtl-nellyenc" "$T/live.wav" "$T/live.zkt" || fail "vtl-nellyenc on a live WAV"
d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$T/live.mp3")
case "$d" in 0.99*|1.0*|1.1*) ;; *) fail "live WAV: MP3 of $d s, expected about 1 s" ;; esac
d=$(ffprobe -v error -f flv -show_entries format=duration -of csv=p=0 "$T/live.zkt")
case "$d" in 0.99*|1.0*|1.1*) ;; *) fail "live WAV: Nellymoser of $d s, expected about 1 s" ;; esac
# A constant bit rate that no MP3 frame header can carry is refused with the rates that can be.
timeout 60 "$BIN/vtl-mp3enc" "$T/live.wav" "$T/odd.mp3" -b 100 > "$T/msg.txt" 2>&1
rc=$?
[ $rc = 2 ] || { cat "$T/msg.txt"; fail "vtl-mp3enc -b 100 exited $rc"; }
grep -q "use one of 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160" "$T/msg.txt" ||
  { cat "$T/msg.txt"; fail "vtl-mp3enc -b 100: the table's rates are not listed"; }
[ ! -e "$T/odd.mp3" ] || fail "vtl-mp3enc -b 100 wrote an output file"
timeout 120 "$BIN/vtl-mp3enc" "$T/live.wav" "$T/table.mp3" -b 64 || fail "vtl-mp3enc -b 64"
echo "WAV tools: all cases pass"
