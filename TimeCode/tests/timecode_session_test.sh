#!/usr/bin/env bash
# A session on the DV camera stand-in with timecode on, to a ZKT file: the plug-in beside the
# program binds, every video frame the multiplexer writes after the first carries an "onFI"
# script tag whose "tc" is the stand-in's running timecode (frame n of the 29.97
# frames-per-second stream is n at 30 labels a second), the timecodes never go back, and ffmpeg
# decodes the file without an error. The reader asks the camera for its timecode as a frame
# passes, and the camera answers with the newest frame it has handed out (its other pin may
# be ahead on a busy machine), so a tag may name a frame a little after its own, never one
# before it (and two frames running may then share one).
set -euo pipefail
engine=$1
dump=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME=$dir XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
[ -f "$(dirname "$engine")/timecode/Quillet.so" ] || { echo "no timecode/Quillet.so beside $engine"; exit 1; }
cat > "$dir/p.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<vantrel_profile>
<capture><video><device>Microsoft DV Camera and VCR</device><frame_rate>29.97</frame_rate><size><width>360</width><height>240</height></size></video>
<audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio>
<timecode><frame_rate>1</frame_rate></timecode></capture>
<encode><video><format>VP6</format><datarate>400</datarate><size><width>360</width><height>240</height></size></video>
<audio><format>MP3</format><datarate>96</datarate></audio></encode>
<output><file><path>$dir/out.zkt</path></file></output>
</vantrel_profile>
XML
"$engine" "$dir/p.xml" 4 > "$dir/graph.txt" 2> "$dir/log.txt"
# grep reads a file of its own: with pipefail, a grep -q that stops at its match can leave the
# writer of a pipe killed by SIGPIPE, and the pipeline then fails on a busy machine.
tr -d '\r' < "$dir/graph.txt" > "$dir/graph-lf.txt"
grep -q "Filter \[[0-9A-F]*\] Timecode Reader$" "$dir/graph-lf.txt" || { echo "no reader in the graph"; cat "$dir/log.txt"; exit 1; }
if grep -q "not capable of generating Timecode" "$dir/log.txt"; then echo "the plug-in did not bind"; exit 1; fi
"$dump" "$dir/out.zkt" > "$dir/dump.txt"
# Each "onFI" tag stands right before the video tag of its frame, at the same time.
awk '
  / script .*"onFI"/ { match($0, /time=[0-9]+/); t = substr($0, RSTART + 5, RLENGTH - 5);
                      match($0, /tc: "[^"]*"/); tc = substr($0, RSTART + 5, RLENGTH - 6); pending = 1; next }
  / video / { if (pending) { match($0, /time=[0-9]+/); v = substr($0, RSTART + 5, RLENGTH - 5);
                            print t, v, tc; pending = 0 } }
' "$dir/dump.txt" > "$dir/tc.txt"
count=$(wc -l < "$dir/tc.txt")
frames=$(grep -c " video " "$dir/dump.txt")
[ "$count" -ge 10 ] || { echo "only $count onFI tags for $frames video frames"; head -40 "$dir/dump.txt"; exit 1; }
awk -v frames="$frames" '
  function label(n) { return sprintf("%02d:%02d:%02d:%02d", int(n / 108000) % 24, int(n / 1800) % 60, int(n / 30) % 60, n % 30) }
  function number(tc,  p) { split(tc, p, ":"); return ((p[1] * 60 + p[2]) * 60 + p[3]) * 30 + p[4] }
  {
    if ($1 != $2) { print "onFI at " $1 " ms but its frame at " $2 " ms"; bad = 1 }
    n = int($2 * 30 / 1001 + 0.5)          # the frame number from its time in ms
    if ($3 !~ /^[0-9][0-9]:[0-5][0-9]:[0-5][0-9]:[0-2][0-9]$/) { print "frame " n ": tc " $3 " is no timecode"; bad = 1 }
    lead = number($3) - n                  # half a second of lead catches a clock that drifts
    if (lead < 0 || lead > 15) { print "frame " n " at " $2 " ms: tc " $3 ", expected " label(n) " or up to 15 frames after it"; bad = 1 }
    if (NR > 1 && $3 < last) { print "tc " $3 " goes back after " last; bad = 1 }
    last = $3
  }
  END { if (NR < frames - 8) { print NR " onFI tags for " frames " frames"; bad = 1 } exit bad }
' "$dir/tc.txt"
ffmpeg -v error -xerror -f flv -i "$dir/out.zkt" -f null -
echo "1 passed, 0 failed ($count timecodes for $frames frames)"
