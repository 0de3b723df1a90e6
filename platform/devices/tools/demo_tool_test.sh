#!/bin/sh
# vtl-platform-demo with outputs it cannot write: a full file system (/dev/full behind the
# output names) and a folder that does not exist. Each run fails naming the file and the
# system's reason. A capture length that is not a number of seconds up to an hour is refused
# before anything runs.
# usage: demo_tool_test.sh VTL_PLATFORM_DEMO
set -u
tool=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { cat "$T/msg.txt"; echo "FAIL: $*"; exit 1; }
mkdir "$T/full"
ln -s /dev/full "$T/full/capture_640x480_yuy2_30fps.yuv"
ln -s /dev/full "$T/full/capture_44100_s16le_stereo.pcm"
timeout 120 "$tool" --seconds 0.5 --out "$T/full" > "$T/msg.txt" 2>&1
[ $? = 1 ] || fail "full file system: not a failure"
grep -q "Error: writing $T/full/capture_640x480_yuy2_30fps.yuv failed: No space left on device" "$T/msg.txt" ||
  fail "full file system: the video file's write error is not named"
grep -q "Error: writing $T/full/capture_44100_s16le_stereo.pcm failed: No space left on device" "$T/msg.txt" ||
  fail "full file system: the audio file's write error is not named"
timeout 120 "$tool" --seconds 0.5 --out "$T/none" > "$T/msg.txt" 2>&1
[ $? = 1 ] || fail "missing folder: not a failure"
grep -q "Error: cannot create $T/none/capture_640x480_yuy2_30fps.yuv: No such file or directory" "$T/msg.txt" ||
  fail "missing folder: the file and reason are not named"
for seconds in -1 0 1e20 nan 2x ""; do
  timeout 60 "$tool" --seconds "$seconds" --out "$T" > "$T/msg.txt" 2>&1
  [ $? = 2 ] || fail "--seconds '$seconds': not refused"
  grep -q "give a number of seconds" "$T/msg.txt" || fail "--seconds '$seconds': no clear message"
done
echo "vtl-platform-demo: all cases pass"
