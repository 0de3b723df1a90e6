#!/bin/sh
# A new operator's profile loaded in the windowed program, under a virtual X server and a German
# locale (decimal comma; generated here with localedef): every correction reaches the operator
# and the session's settings summary reaches the log page, with the values the session really
# uses; the numbers the program writes keep their point.
#
#   - a camera the machine lacks: "Problem with video capture device." in a box and on the log
#     page, naming the profile's device and the one taken;
#   - reconnection attempts "abc", a metadata key "width", an auto-adjust buffer of 9: the
#     reader's warnings on the log page;
#   - H.264 into a path ending ".zkt": Start says the extension changes and the summary shows
#     ".zkm", which the session writes;
#   - the session log's profile dump, the log page and the start-up profile written at close
#     carry '.' decimals.
#
# Arguments: the program, the window manager's close request sender, the screenshot folder.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
mkdir -p "$shots" "$work/home"

mkdir -p "$work/locales"
localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" > "$work/localedef.txt" 2>&1 || true
[ -d "$work/locales/de_DE.UTF-8" ] || { echo "localedef made no de_DE.UTF-8:"; cat "$work/localedef.txt"; exit 1; }
export LOCPATH="$work/locales" LC_ALL=de_DE.UTF-8
[ "$(env printf '%.2f' 29.97)" = "29,97" ] || { echo "the generated locale is not in force"; exit 1; }

cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Studio Cam 3</device><frame_rate>29.97</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>H.264</format><datarate>400</datarate><autoadjust><dropframe>1</dropframe><maxbuffersize>9</maxbuffersize></autoadjust></video><audio><format>AAC</format><datarate>96</datarate></audio></encode><reconnectinterval><attempts>abc</attempts><interval>5</interval></reconnectinterval><output><file><path>$work/clip.zkt</path></file></output><metadata><entry><key>width</key><value>1920</value></entry></metadata><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML

export WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" VTL_GUI_TEST_STATE="$work/state.txt" \
  FAILURE_SHOT=session_summary_failure HELPERS="$here/window_helpers.sh"
on_screen 500 1280x1024x24 '
  . "$HELPERS"
  on_page() { tr -d "\r" < "$state.log" | grep -qF -- "$1"; }
  # A message box of that title: shown, kept as a screenshot, answered with Return.
  answer() {
    box=$(xwin_find --onlyvisible "^$1\$") || true
    [ -n "$box" ] || fail "no box \"$1\""
    window_shot "$box" "$SHOTS/$2.png"
    keys_to "$box" Return
  }

  cd "$WORK"
  "$0" /p "$WORK/profile.xml" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 &
  pid=$!
  answer "Problem with video capture device." summary_device_box
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear"
  wait_until "grep -q ^rect.start= \"$state\"" "no window state"
  # The substitution and the reader'"'"'s warnings are on the log page.
  wait_until "on_page \"Profile specified the device: Studio Cam 3\"" "the log page misses the device report"
  taken=$(tr -d "\r" < "$state.log" | sed -n "s/^Selected default device: //p" | head -n 1)
  [ -n "$taken" ] && [ "$taken" != "Studio Cam 3" ] || fail "no device taken in its place: \"$taken\""
  for text in "Profile warning : " "Invalid Reconnect Interval: Reconnection will not be attempted" \
      "Invalid metadata item/items  \"width\" given in profile" \
      "AutoAdjust: Invalid MaxBufferSize value specified in profile. MaxBufferSize value changed to default 1 Second."; do
    on_page "$text" || fail "the log page misses: $text"
  done

  click_place start
  answer "Changing the file extension" summary_extension_box
  wait_until "[ \"\$(value running)\" = 1 ]" "Start did not start a session"
  # The summary with what the session runs with: the device taken, the rate with a point.
  for text in "Video Settings :-" "	Device      : $taken" "	Format      :    H.264" "   29.97 fps" \
      "Audio Settings :-" "	Format      :      AAC Stereo" "Save to File :-" \
      "The .zkt extension is not supported by chosen audio/video codec, changing the file extension to supported .zkm extension."; do
    on_page "$text" || fail "the log page misses: $text"
  done
  wait_until "[ \$(size_of clip.zkm) -gt 20000 ]" "the session writes no clip.zkm"
  wait_until "[ -n \"\$(value encoding.1189)\" ] && [ \"\$(value encoding.1189)\" != 0:00:00 ]" \
    "the encoding panel shows no stream time"
  window_frame "$win" "$SHOTS/summary_log_page.png"
  click_place stop
  wait_until "[ \"\$(value running)\" = 0 ] && grep -q \"Session Stopped\" \"$state.log\"" "Stop did not end the session"
  close_window
' "$program"

# The session log: the summary, the page's profile dumped with a point, no decimal comma.
tr -d '\r' < "$work/session.log" > "$work/session.txt"
grep -qF 'Video Settings :-' "$work/session.txt" || { echo "no summary in the session log"; exit 1; }
grep -q '<frame_rate>29\.97</frame_rate>' "$work/session.txt" || { echo "the dump lacks the frame rate:"; cat "$work/session.txt"; exit 1; }
if grep -q '[0-9],[0-9]' "$work/session.txt" "$work/state.txt.log"; then
  echo "a decimal comma was written:"; grep -n '[0-9],[0-9]' "$work/session.txt" "$work/state.txt.log"; exit 1
fi
# The per-user start-up profile is written at close, with the rate's point (the one /p named
# is the operator's and stays as it was).
startup="${XDG_CONFIG_HOME:-$work/home/.config}/Morvane/Vantrel 2.5/startup.xml"
grep -q '<vantrel_profile>' "$startup" && ! grep -q '<reconnectinterval><attempts>abc' "$startup" ||
  { echo "the start-up profile was not written at close:"; cat "$startup"; exit 1; }
grep -q '<frame_rate>29\.97</frame_rate>' "$startup" || { echo "start-up profile:"; cat "$startup"; exit 1; }
xmllint --noout "$startup"
