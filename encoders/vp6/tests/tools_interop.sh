#!/bin/sh
# Encodes with vtl-vp6enc into a ZKT file, decodes with vtl-vp6dec and with ffmpeg (reading the
# same bytes as FLV), and requires identical pictures, the encoder's own reconstruction, and
# ffprobe's key-frame flags at the frames the encoder made key frames.
set -eu
BIN="$1"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
for args in "--size 100x60 --frames 24 --rate 200 --key 10" \
            "--size 176x144 --frames 24 --rate 300 --key 10 --profile 4" \
            "--size 176x144 --frames 12 --rate 300 --key 10 --huffman"; do
  # shellcheck disable=SC2086
  "$BIN/vtl-vp6enc" $args --recon "$T/rec.yuv" "$T/a.zkt" 2>/dev/null
  "$BIN/vtl-vp6dec" "$T/a.zkt" "$T/dec.yuv" 2>/dev/null
  cmp "$T/rec.yuv" "$T/dec.yuv"
  { printf 'FLV'; tail -c +4 "$T/a.zkt"; } > "$T/a.flv"
  ffmpeg -nostdin -v error -xerror -c:v vp6f -i "$T/a.flv" -f rawvideo -pix_fmt yuv420p -y "$T/ff.yuv"
  cmp "$T/ff.yuv" "$T/dec.yuv"
  keys=$(ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 "$T/a.flv" | tr -d '\n ,')
  case "$args" in
    *"--frames 24"*) want=100000000010000000001000 ;;
    *) want=100000000010 ;;
  esac
  [ "$keys" = "$want" ] || { echo "key frames $keys, expected $want"; exit 1; }
done
# A damaged file is reported, not crashed on.
head -c 200 "$T/a.zkt" > "$T/short.zkt"
if "$BIN/vtl-vp6dec" "$T/short.zkt" "$T/x.yuv" 2>/dev/null; then echo "truncated file accepted"; exit 1; fi
echo ok
