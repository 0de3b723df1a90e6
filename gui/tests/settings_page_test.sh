#!/bin/sh
# The settings page of the windowed program driven by xdotool as a user would, under a virtual
# X server: chooses the video device (its settings button tells that it has no pages), the codec, the frame size and a typed bit rate, checks
# crop and types its margins (an odd one is made even on leaving the field), opens the
# advanced H.264 and VP6 dialogs, the auto-adjust and (with the DV camera, whose timecode the
# plug-in reads) the timecode dialog, adds and removes metadata items (a reserved name is refused with its
# message), then closes the window, which saves the profile. xmllint checks the saved file;
# the console program runs it until the output file grows, and ffprobe shows the chosen codec,
# size and bit rate. The page writes its controls' places, state and texts beside the state
# file (VTL_GUI_TEST_STATE), which is how the test finds what to click and sees what the page
# shows. Every wait is for an event (a window, a text in the page, a file's size), bounded only
# against hangs. Screenshots go to the folder given.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
console=$(readlink -f "$3")
shots=$4
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
# The start: H.264 from the DV camera, whose timecode the plug-in reads.
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Microsoft DV Camera and VCR</device><frame_rate>29.97</frame_rate><size><width>720</width><height>480</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>H.264</format><datarate>500</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export FAILURE_SHOT=settings_failure WORK="$work" CLOSER="$closer" CONSOLE="$console" SHOTS="$shots" HOME="$work/home" \
       VTL_GUI_TEST_STATE="$work/state.txt"
export HELPERS="$here/window_helpers.sh"
on_screen 600 1280x1024x24 '
  [ -n "${SETTINGS_TRACE:-}" ] && set -x
  . "$HELPERS"
  start_program "$0"

  wait_until "[ -s \"$map\" ] && [ -n \"\$(text_of 1000)\" ]" "the page shows no video device"
  wait_text 1000 "Microsoft DV Camera and VCR"
  wait_text 1172 "H.264"

  # The DV camera carries a timecode the plug-in reads: the timecode box and its dialog (which
  # leaves the line list disabled for DV) open; Escape leaves it, and the box is cleared again.
  if enabled 1161; then
    click_id 1161
    wait_until "checked 1161 && enabled 1158" "the timecode settings button stays disabled"
    click_id 1158
    dialog=$(popup "Timecode Settings")
    window_shot "$dialog" "$SHOTS/settings_timecode_dialog.png"
    keys_to "$dialog" Escape
    gone "Timecode Settings"
    click_id 1161
    wait_until "! checked 1161" "the timecode box stays checked"
  else
    echo "note: the timecode plug-in is not attached to the DV camera; its dialog was not opened"
  fi
  # The device.
  choose 1000 "Test Pattern Camera"
  # Its settings button: the capture graph follows the page, so the camera shows its page
  # (its settings have a test of their own); Escape cancels it.
  click_id 1001
  sheet=$(popup "Settings")
  keys_to "$sheet" Escape
  gone "Settings"
  # The H.264 dialog: the second profile.
  wait_until "enabled 1010" "the advanced button is disabled"
  click_id 1010
  dialog=$(popup "Advanced Encoder Settings")
  keys_to "$dialog" Down
  window_shot "$dialog" "$SHOTS/settings_h264_dialog.png"
  keys_to "$dialog" Return
  gone "Advanced Encoder Settings"
  # VP6, its dialog (the key-frame list moves one down), and a bit rate typed.
  choose 1172 "VP6"
  click_id 1010
  dialog=$(popup "Advanced Encoder Settings")
  keys_to "$dialog" Down
  window_shot "$dialog" "$SHOTS/settings_vp6_dialog.png"
  keys_to "$dialog" Return
  gone "Advanced Encoder Settings"
  click_id 1047
  key Escape
  for i in 1 2 3 4 5 6; do key BackSpace; done
  type_to "$win" "640"
  wait_text 1047 "640"
  # The frame size, when the camera offers a second one.
  if [ "$(index_of 1005 640x480)" -ge 0 ]; then choose 1005 "640x480"; size=640x480; else size=$(text_of 1005); fi
  # Crop: the margins typed; an odd one becomes even on leaving its field.
  click_id 1113
  wait_until "checked 1113 && enabled 1031" "the crop box did not enable the margins"
  type_into 1031 16
  wait_text 1031 16
  type_into 1029 7
  wait_text 1029 8
  # Auto-adjust and its dialog (the largest buffer one step up).
  click_id 1222
  wait_until "enabled 1223" "the auto-adjust settings button stays disabled"
  click_id 1223
  dialog=$(popup "AutoAdjust Settings")
  keys_to "$dialog" Down
  keys_to "$dialog" Return
  gone "AutoAdjust Settings"
  import -window root "$SHOTS/settings_page.png"

  # The metadata editor: a reserved name is refused with its message; a new item is added with
  # a value and removed again; added once more, it stays.
  choose 1017 "Metadata"
  wait_until "[ -n \"\$(field 1144 2)\" ]" "the metadata editor is not shown"
  click_id 1144
  ask=$(popup "New Metadata Item")
  type_to "$ask" " Duration "
  keys_to "$ask" Return
  box=$(popup "New Metadata Item Error.")
  window_shot "$box" "$SHOTS/settings_metadata_refused.png"
  keys_to "$box" Return
  gone "New Metadata Item Error."
  click_id 1144
  ask=$(popup "New Metadata Item")
  type_to "$ask" "venue"
  keys_to "$ask" Return
  gone "New Metadata Item"
  # The new row (its field has the newest id) gets a value.
  newest() { awk "\$1 ~ /^9[0-9][0-9]\$/ && \$1 + 0 > id { id = \$1 + 0 } END { print id }" "$map"; }
  click_id "$(newest)"
  type_to "$win" "Hall 2"
  import -window root "$SHOTS/settings_metadata.png"
  rows=$(awk "\$1 >= 900 && \$1 < 1000" "$map" | wc -l)
  # Remove the selected row (the new one, focused), leaving one row fewer.
  click_id 1145
  wait_until "[ \$(awk \"\\\$1 >= 900 && \\\$1 < 1000\" \"$map\" | wc -l) -lt $rows ]" "Remove removed no row"
  # Another new item that stays.
  click_id 1144
  ask=$(popup "New Metadata Item")
  type_to "$ask" "venue"
  keys_to "$ask" Return
  gone "New Metadata Item"
  click_id "$(newest)"
  type_to "$win" "Hall 2"
  wait_until "awk \"\\\$1 >= 900 && \\\$1 < 1000\" \"$map\" | grep -q \"Hall 2\$\"" "the value does not show"

  # Closing the window saves the profile.
  close_window
  echo "$size" > "$WORK/size.txt"
' "$program"

saved="${XDG_CONFIG_HOME:-$work/home/.config}/Morvane/Vantrel 2.5/startup.xml"
fail() { echo "FAIL: $1"; echo "--- saved profile:"; cat "$saved"; exit 1; }
cp "$saved" "$shots/settings_saved_profile.xml"
xmllint --noout "$saved" || fail "the saved profile is not well-formed"
size=$(cat "$work/size.txt")
width=${size%x*}; height=${size#*x}
value() { xmllint --xpath "string($1)" "$saved"; }
[ "$(value //capture/video/device)" = "Test Pattern Camera" ] || fail "device"
[ "$(value //encode/video/format)" = "VP6" ] || fail "codec"
[ "$(value //encode/video/datarate)" = 640 ] || fail "bit rate"
[ "$(value //process/video/crop/left)" = 16 ] || fail "crop left"
[ "$(value //process/video/crop/top)" = 8 ] || fail "crop top (odd margin not made even)"
# The dialogs' choices: the key-frame list and the largest buffer one step down from where
# they opened.
[ "$(value //encode/video/advanced/keyframe_frequency)" = "6 Seconds" ] || fail "the VP6 dialog's key frames"
[ "$(value //encode/video/autoadjust/maxbuffersize)" = 2 ] || fail "the auto-adjust dialog's buffer"
grep -q "venue" "$saved" && grep -q "Hall 2" "$saved" || fail "the metadata item"
if grep -qi ">duration<" "$saved"; then fail "a reserved metadata name was saved"; fi

# The console program runs the saved profile until the file grows; ffprobe reads it.
out="$work/clip.zkt"
"$console" /p "$saved" > "$work/console.txt" 2>&1 &
cpid=$!
for attempt in $(seq 1 1200); do
  [ -f "$out" ] && [ "$(stat -c %s "$out")" -gt 200000 ] && break
  kill -0 "$cpid" 2>/dev/null || { cat "$work/console.txt"; fail "the console program ended early"; }
  sleep 0.05
done
kill -INT "$cpid"
wait "$cpid" || true
probe=$(ffprobe -v error -f flv -select_streams v:0 -show_entries stream=codec_name,width,height,bit_rate -of default=nw=1 "$out")
echo "$probe"
echo "$probe" | grep -qx "codec_name=vp6f" || fail "ffprobe codec: $probe"
echo "$probe" | grep -qx "width=$((width - 16))" || fail "ffprobe width (of $size less the crop): $probe"
echo "$probe" | grep -qx "height=$((height - 8))" || fail "ffprobe height (of $size less the crop): $probe"
echo "$probe" | grep -qx "bit_rate=$((640 * 1024))" || fail "ffprobe bit rate: $probe"
echo "settings page test passed"
