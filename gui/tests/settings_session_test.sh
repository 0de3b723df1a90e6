#!/bin/sh
# A session started from the window runs on what the settings page shows, not on the profile
# the program started with. Under a virtual X server, xdotool changes the codec to H.264, the
# audio format to AAC, the frame size, the bit rate and the output file on the page, and in
# the metadata editor, whose items are more than fit, drags the scroll bar to the last item
# and types its value; Start gives the typed ".zkt" file the ".zkm" extension H.264 needs (said
# once, then shown on the page and kept by the profile saved on close) and runs the session
# until the new file grows, Stop ends it, and
# ffprobe reads the file: the page's codecs and size, and the page's bit rate and the typed
# item in the stream's metadata. The start-up profile's own file is never written. Every wait is for an event (a text in the page or the
# window, a file's size), bounded only against hangs. Screenshots go to the folder given.
#
# Arguments: the program, the window manager's close request sender, the screenshot folder.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
# The start-up profile: VP6 and MP3 at 320x240 into clip.zkt, with more metadata items than the
# editor shows at once ("venue01" to "venue24"; the last one's value is "last hall").
items="<metadata>"
for i in $(seq -w 1 24); do
  value=hall$i
  [ "$i" = 24 ] && value="last hall"
  items="$items<entry><key>venue$i</key><value>$value</value></entry>"
done
items="$items</metadata>"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>400</datarate></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output>$items<log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export FAILURE_SHOT=settings_session_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" VTL_GUI_TEST_STATE="$work/state.txt"
export HELPERS="$here/window_helpers.sh"
on_screen 500 1280x1024x24 '
  . "$HELPERS"
  start_program "$0"

  wait_until "[ -s \"$map\" ] && grep -q ^rect.start= \"$state\"" "no page or window state"
  wait_text 1000 "Test Pattern Camera"
  wait_text 1172 "VP6"

  choose 1172 "H.264"
  choose 1013 "AAC"
  for size in 640x480 160x120; do
    if [ "$(index_of 1005 $size)" -ge 0 ]; then break; fi
  done
  choose 1005 "$size"
  choose 1047 "800"
  # Typed with the extension VP6 files have: Start changes it for H.264 and says so once.
  type_into 1033 "$WORK/page.zkt"
  wait_text 1033 "$WORK/page.zkt"
  # The metadata editor: the last item is below the rows shown until the scroll bar'"'"'s thumb
  # is dragged to the bar'"'"'s last pixel (the bar holds no capture: the pointer stays on it);
  # then its field takes a typed value.
  choose 1017 "Metadata"
  wait_until "[ -n \"\$(field 1137 2)\" ]" "the metadata editor shows no scroll bar"
  row_of() { awk -v t="$1" "\$1 >= 900 && \$1 < 1000 && substr(\$0, index(\$0, \$8)) == t { print \$1; exit }" "$map"; }
  [ -z "$(row_of "last hall")" ] || fail "the last metadata item shows before scrolling"
  x=$(( $(field 1137 2) + $(field 1137 4) / 2 )); top=$(( $(field 1137 3) + 4 )); bottom=$(( $(field 1137 3) + $(field 1137 5) - 1 ))
  xdotool mousemove --window "$win" "$x" "$top" mousedown 1
  xdotool mousemove --window "$win" "$x" "$bottom"
  wait_until "[ -n \"\$(row_of \"last hall\")\" ]" "the scroll bar did not bring the last metadata item into view"
  xdotool mouseup 1
  import -window root "$SHOTS/settings_session_metadata.png"
  type_into "$(row_of "last hall")" "Hall 24 typed"
  wait_until "[ -n \"\$(row_of \"Hall 24 typed\")\" ]" "the typed metadata value does not show"
  import -window root "$SHOTS/settings_session_page.png"

  # The session must run on what the page shows when Start is pressed: every choice made above
  # (keys typed while the program is busy go where the clicks before them put the focus, so a
  # list chosen earlier never takes the arrow keys meant for the next one).
  wait_text 1172 "H.264"
  wait_text 1013 "AAC"
  wait_text 1005 "$size"
  wait_text 1047 "800"
  text_of 1005 > "$WORK/size.txt"
  text_of 1047 > "$WORK/rate.txt"
  click_place start
  box=$(popup "Changing the file extension")
  keys_to "$box" Return
  gone "Changing the file extension"
  wait_until "[ \"\$(value running)\" = 1 ]" "Start did not start a session"
  wait_until "[ \$(size_of page.zkm) -gt 0 ]" "the page'"'"'s file is not written"
  first=$(size_of page.zkm)
  wait_until "[ \$(size_of page.zkm) -gt $first ]" "the page'"'"'s file does not grow"
  click_place stop
  wait_until "[ \"\$(value running)\" = 0 ] && [ \"\$(value status_text)\" = \"Editing encoding options\" ]" \
    "Stop did not end the session"
  [ ! -e clip.zkt ] || fail "the start-up profile'"'"'s file was written"
  # Back on the page: it shows the name the session wrote, and the profile saved on close keeps it.
  choose 1017 "Output"
  wait_text 1033 "$WORK/page.zkm"
  [ ! -e page.zkt ] || fail "a file with the extension the codec cannot write was made"

  close_window
  # The per-user start-up profile written at the close (the one /p named stays as it was).
  saved="${XDG_CONFIG_HOME:-$HOME/.config}/Morvane/Vantrel 2.5/startup.xml"
  grep -q "<path>$WORK/page.zkm</path>" "$saved" || fail "the saved profile does not name the file in use"
  xmllint --noout "$saved" || fail "the saved profile is not well-formed"
' "$program"

out="$work/page.zkm"
fail() { echo "FAIL: $1"; exit 1; }
size=$(cat "$work/size.txt")
page_rate=$(cat "$work/rate.txt")
echo "the page showed $size at $page_rate kbit/s"
case "$size" in *x*) ;; *) fail "the page showed no frame size" ;; esac
# A ZKM file is an MP4-structured file under its own brand.
streams=$(ffprobe -v error -f mp4 -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 "$out" |
          grep -v ",data" | sort | tr "\n" " ")
echo "$streams"
[ "$streams" = "aac,audio h264,video,${size%x*},${size#*x} " ] || fail "streams of the file: $streams"
ffmpeg -v error -xerror -f mp4 -i "$out" -f null - || fail "the file does not decode"
# The stream's metadata track, taken out by ffmpeg, carries the bit rate the encoder was given.
ffmpeg -v error -f mp4 -i "$out" -map 0:d:0 -c copy -f data "$work/metadata.bin" || fail "no metadata track"
rate=$("$PYTHON" -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
key = b"\x00\x0dvideodatarate\x00"  # the name, then the number marker and an 8-byte double
at = data.find(key) + len(key)
print(int(struct.unpack(">d", data[at:at + 8])[0]) if at >= len(key) else -1)' "$work/metadata.bin")
[ "$rate" = "$page_rate" ] || fail "the video bit rate in the metadata is $rate, not the $page_rate the page shows"
grep -q "Hall 24 typed" "$work/metadata.bin" || fail "the metadata value typed on the page is not in the stream"
echo "settings session test passed"
