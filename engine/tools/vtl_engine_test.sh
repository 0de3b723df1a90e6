#!/usr/bin/env bash
# vtl-engine builds a VP6 + MP3 session to a ZKT file on the built-in devices: the graph dump
# names the session's filters, the run writes a file ffmpeg decodes, a bad profile is refused.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME=$dir XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
cat > "$dir/p.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<vantrel_profile>
<capture><video><device>Test Pattern Camera</device><frame_rate>15</frame_rate><size><width>320</width><height>240</height></size></video>
<audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture>
<encode><video><format>VP6</format><datarate>300</datarate><size><width>320</width><height>240</height></size></video>
<audio><format>MP3</format><datarate>96</datarate></audio></encode>
<output><file><path>$dir/out.zkt</path></file></output>
</vantrel_profile>
XML
"$tool" "$dir/p.xml" 1 > "$dir/dump.crlf" 2> "$dir/log.txt"
tr -d '\r' < "$dir/dump.crlf" > "$dir/dump.txt"  # the dump's lines end in CR LF
for name in SOURCE "AUDIO SOURCE" "Video Tee" "VP62_ZK8 Compressor" "Audio Tee" "Audio Encoder" Mux "File Writer"; do
  grep -q "Filter \[[0-9A-F]*\] $name\$" "$dir/dump.txt" || { echo "no filter \"$name\" in the dump"; cat "$dir/dump.txt"; exit 1; }
done
probe=$(ffprobe -v error -f flv -show_entries stream=codec_name,width,height,sample_rate -of csv=p=0 "$dir/out.zkt")
[ "$probe" = $'vp6f,320,240\nmp3,44100' ] || { echo "ffprobe: $probe"; exit 1; }
ffmpeg -v error -xerror -f flv -i "$dir/out.zkt" -f null -
echo "<vantrel_profile" > "$dir/broken.xml"
set +e
"$tool" "$dir/broken.xml" 0 > /dev/null 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || { echo "a broken profile gave exit code $rc"; exit 1; }
echo "1 passed, 0 failed"
