#!/bin/sh
# The device settings button of the settings page under a virtual X server, driven by xdotool:
# the built-in camera's page opens in the "Settings" frame with the keyboard on its brightness;
# End moves it to the brightest, which the camera takes at once, and Return (OK) closes the
# frame. The microphone's page behind the audio button takes its level to the top the same way,
# and the page's volume slider follows (the profile saved on close reads 100). A session from
# the main window then records the camera. Then the video device becomes the AV capture device,
# whose driver brings its own source dialog (a device variant): the settings button shows that
# dialog ("Video Source", never the frame of pages), End there brightens that device, the size
# list is not probed again, and a second session records it. With the DV camera as both
# devices the audio button asks the camera's own filter, which has no pages. ffmpeg finds the bars of both
# recordings lifted: the darkest bar, near black (luma about 30) at a device's default, is far
# above it. Every wait is for an event (a window, a text of the page, a file's size), bounded
# only against hangs. Screenshots go to the folder given.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>800</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
echo "Test AV Capture: source_dialog=1" > "$work/devices.txt"
export VTL_DEVICE_FAULTS="$work/devices.txt"
export FAILURE_SHOT=property_pages_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" VTL_GUI_TEST_STATE="$work/state.txt"
export HELPERS="$here/window_helpers.sh"
on_screen 500 1280x1024x24 '
  [ -n "${VTL_TRACE:-}" ] && set -x
  . "$HELPERS"
  start_program "$0"
  wait_until "[ \"\$(text_of 1000)\" = \"Test Pattern Camera\" ]" "the page shows no camera"
  wait_until "grep -q ^rect.start= \"$state\"" "no window state"

  click_id 1001
  sheet=$(xwin_find --onlyvisible "^Settings\$") || fail "the device settings button showed no frame of pages"
  window_shot "$sheet" "$SHOTS/property_pages_camera.png"
  keys_to "$sheet" End
  window_shot "$sheet" "$SHOTS/property_pages_camera_brightest.png"
  keys_to "$sheet" Return
  wait_until "XWIN_TIMEOUT=5 xwin_absent --onlyvisible \"^Settings\\\$\"" "OK did not close the frame"

  # The microphone'"'"'s page behind the audio settings button: its input level to the top; once
  # the frame closes the volume slider shows the level (the profile saved on close keeps it).
  click_id 1003
  sheet=$(xwin_find --onlyvisible "^Settings\$") || fail "the audio settings button showed no frame of pages"
  keys_to "$sheet" End
  window_shot "$sheet" "$SHOTS/property_pages_microphone.png"
  keys_to "$sheet" Return
  wait_until "XWIN_TIMEOUT=5 xwin_absent --onlyvisible \"^Settings\\\$\"" "OK did not close the frame"

  click_place start
  wait_until "[ \"\$(value running)\" = 1 ]" "Start did not start a session"
  wait_until "[ \$(size_of clip.zkt) -gt 100000 ]" "the file does not grow"
  window_frame "$win" "$SHOTS/property_pages_session.png"
  click_place stop
  wait_until "[ \"\$(value running)\" = 0 ]" "Stop did not end the session"
  mv "$WORK/clip.zkt" "$WORK/camera.zkt"

  # A device whose driver brings its own source dialog: that dialog, with the graph stopped
  # around it, instead of the frame of pages; its sizes are not probed again afterwards.
  choose 1000 "Test AV Capture"
  wait_until "[ -n \"\$(text_of 1005)\" ]" "the AV capture device shows no size"
  size=$(text_of 1005)
  click_id 1001
  dialog=$(popup "Video Source")
  xwin_absent --onlyvisible "^Settings\$" || fail "the frame of pages came with the driver'"'"'s dialog"
  keys_to "$dialog" End
  window_shot "$dialog" "$SHOTS/property_pages_source_dialog.png"
  keys_to "$dialog" Return
  gone "Video Source"
  [ "$(text_of 1005)" = "$size" ] || fail "the size list changed after the driver'"'"'s dialog: $(text_of 1005)"
  click_place start
  wait_until "[ \"\$(value running)\" = 1 ]" "Start did not start the second session"
  wait_until "[ \$(size_of clip.zkt) -gt 100000 ]" "the second file does not grow"
  click_place stop
  wait_until "[ \"\$(value running)\" = 0 ]" "Stop did not end the second session"
  # The DV camera as both devices: its sound comes through the camera'"'"'s own filter, so the
  # audio settings button asks that filter (which has no pages: the message says so) and not
  # an audio source, which this graph does not have ("Device not connected").
  choose 1000 "Microsoft DV Camera and VCR"
  choose 1002 "Microsoft DV Camera and VCR"
  click_id 1003
  box=$(popup "Device Settings")
  keys_to "$box" Return
  gone "Device Settings"
  close_window
  # The per-user start-up profile written at the close (the one /p named stays as it was).
  grep -q "<input_volume>100</input_volume>" "${XDG_CONFIG_HOME:-$HOME/.config}/Morvane/Vantrel 2.5/startup.xml" ||
    fail "the volume slider did not take the level the microphone'"'"'s page set"
' "$program"

# A ZKT file is an FLV-structured stream under its own signature: ffmpeg reads a copy with the
# FLV one. The darkest luma of each decoded picture, below the frame counter band.
lifted() {
  cp "$work/$1" "$work/copy.flv"
  printf FLV | dd of="$work/copy.flv" bs=1 count=3 conv=notrunc 2>/dev/null
  rm -f "$work/ymin.txt"
  ffmpeg -v error -i "$work/copy.flv" -an \
    -vf "crop=iw:ih/2:0:ih/4,signalstats,metadata=print:key=lavfi.signalstats.YMIN:file=$work/ymin.txt" -f null - ||
    { echo "FAIL: ffmpeg could not decode $1"; exit 1; }
  frames=$(grep -c "YMIN=" "$work/ymin.txt" || true)
  darkest=$(sed -n "s/.*YMIN=//p" "$work/ymin.txt" | sort -n | head -n 1)
  echo "$1: decoded $frames pictures; darkest bar luma $darkest"
  [ "$frames" -gt 5 ] || { echo "FAIL: too few pictures decoded from $1"; exit 1; }
  [ "${darkest%.*}" -ge 80 ] || { echo "FAIL: the bars recorded in $1 are not brighter (darkest luma $darkest)"; exit 1; }
}
lifted camera.zkt
lifted clip.zkt
echo "property pages test passed"
