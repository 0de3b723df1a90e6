#!/bin/sh
# The main window under the mouse and the keyboard, as a person uses it, on a virtual X server:
# - the page frame round the settings page and a disabled URL field are painted in their greys;
# - the tab control shows the focus; Tab and Shift+Tab go round the window's stops in its order
#   (Start, which shows its focused picture, the preview boxes, the shown page's controls, the
#   tab control), into the settings and log pages and out of them, Browse on either page
#   handing its Tab on to the main window;
# - the volume thumb dragged past the slider's end and let go over other controls stays where
#   the drag left it when the pointer comes back over the slider (the saved profile says 100);
# - over each crop handle of the input preview the pointer takes the handle's size cursor, a
#   corner dragged out of the pane and let go there ends the drag (a hover and a click on the
#   pane afterwards change no margin), and a press inside the crop shows the move cursor;
# - Connect shows the wait cursor for as long as it runs (a server that takes the connection
#   and answers nothing keeps it running until the test closes that server).
# The cursor is read from the X server (cursor_probe); the size and move cursors are compared
# with the server's own cursors of those shapes. Every wait is for an event, bounded only
# against hangs.
#
# Arguments: the program, the window manager's close request sender, the cursor probe, the
# screenshot folder.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
probe=$(readlink -f "$3")
shots=$4
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cleanup() {
  # The silent server the test started, by the id it kept.
  if [ -s "$work/server.pid" ]; then kill "$(cat "$work/server.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A server that takes connections and never answers: Connect waits on it until it goes.
start_server "$PYTHON" -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
'
[ -n "$port" ] || { echo "FAIL: the silent server did not start"; exit 1; }

# Streaming off at the start: the URL fields are disabled (the silent server's URL is typed in
# once streaming is switched on).
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>15.00</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels><input_volume>50</input_volume></audio></capture><encode><video><format>VP6</format><datarate>300</datarate></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export FAILURE_SHOT=pointer_focus_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" \
       VTL_GUI_TEST_STATE="$work/state.txt" PROBE="$probe" PORT="$port"
export HELPERS="$here/window_helpers.sh"
on_screen 600 1280x1024x24 '
  [ -n "${POINTER_TRACE:-}" ] && set -x
  . "$HELPERS"
  start_program "$0"
  wait_until "[ -n \"\$(field 1019 2)\" ] && [ -n \"\$(value rect.tab)\" ]" "the page and the tab are not listed"

  # A pixel of the main window (window coordinates) as the screen shows it, "rrggbb".
  pixel() {
    window_frame "$win" "$WORK/frame.png"
    convert "$WORK/frame.png" -format "%[hex:p{$1,$2}]" info: 2>/dev/null | cut -c1-6 | tr A-F a-f
  }
  pixel_is() { [ "$(pixel "$1" "$2")" = "$3" ]; }
  place() { value "rect.$1"; }

  # The page frame: the 5-pixel dark edge left of the page and below it.
  set -- $(place tab)
  tab_left=$1 tab_top=$2 tab_width=$3 tab_height=$4
  wait_until "pixel_is $((tab_left + 3)) $((tab_top + tab_height / 2)) 202020" \
    "the page frame is not painted left of the page (seen $(pixel $((tab_left + 3)) $((tab_top + tab_height / 2))))"
  pixel_is $((tab_left + tab_width / 2)) $((tab_top + tab_height - 5)) 202020 ||
    fail "the page frame is not painted below the page (seen $(pixel $((tab_left + tab_width / 2)) $((tab_top + tab_height - 5))))"
  # The disabled primary URL field is a field on the field grey, right of its text.
  ! enabled 1019 || fail "the URL field is enabled with streaming off"
  ux=$(( $(field 1019 2) + $(field 1019 4) - 6 )); uy=$(( $(field 1019 3) + $(field 1019 5) / 2 ))
  pixel_is $ux $uy 606060 || fail "the disabled URL field is not on 0x606060 (seen $(pixel $ux $uy))"

  # Focus, in the window'"'"'s Tab order: Start first, the three preview boxes, then the shown page'"'"'s
  # controls, then the tab control, round to Start again. A click on the shown page tab gives
  # the tab control the focus; Tab goes round to Start, which shows its focused picture, and Tab
  # on Start (the button hands Tab to the window) goes on through the boxes into the settings
  # page'"'"'s first field. Shift+Tab from the tab control enters the page at its end, on Browse:
  # Browse hands its Tab to the main window, so Tab leaves the page for the tab control and
  # Shift+Tab goes back to the file field. The log page'"'"'s Browse the same.
  set -- $(place start)
  start_x=$1 start_y=$(($2 + 14))
  start_edge() { pixel $start_x $start_y; }
  # focus_goes KEY ID...: each press of KEY moves the focus to the next ID.
  focus_goes() {
    _key=$1
    shift
    for _id in "$@"; do
      _was=$(value focus)
      key "$_key"
      wait_until "[ \"\$(value focus)\" = $_id ]" "$_key from $_was did not reach $_id"
    done
  }
  click_place tab_item.1
  wait_until "[ \"\$(value focus)\" = 1118 ]" "a click on the tab did not give it the focus (focus $(value focus))"
  wait_until "[ \"\$(start_edge)\" = 555555 ]" "Start does not show its normal picture (edge $(start_edge))"
  focus_goes Tab 1042
  wait_until "[ \"\$(start_edge)\" = cccccc ]" "the focused Start does not show its focused picture (edge $(start_edge))"
  window_frame "$win" "$SHOTS/pointer_start_focused.png"
  focus_goes Tab 1039
  wait_until "[ \"\$(start_edge)\" = 555555 ]" "Start still shows the focus after Tab left it"
  focus_goes Tab 1040 1041 1096
  focus_goes shift+Tab 1041 1040 1039 1042 1118
  focus_goes shift+Tab 1034
  focus_goes Tab 1118
  focus_goes shift+Tab 1034 1033
  focus_goes Tab 1034 1118 1042
  click_place tab_item.2
  wait_until "[ \"\$(value visible.log_save)\" = 1 ] && [ \"\$(value focus)\" = 1118 ]" "the log page did not open"
  focus_goes shift+Tab 1177 1147
  focus_goes Tab 1177
  focus_goes shift+Tab 1147 1146
  focus_goes Tab 1147 1177 1118 1042
  click_place tab_item.1
  wait_until "[ \"\$(value visible.log_save)\" = 0 ] && [ \"\$(value focus)\" = 1118 ]" "the settings page did not come back"

  # The volume thumb dragged past the slider'"'"'s end, let go over other controls, then the pointer
  # back over the slider: the thumb stays at the end. Home first puts the thumb at the left
  # (the device may have set the level since the page was listed), where the screen shows it.
  set -- $(awk "\$1 == \"volume\" { print \$2, \$3, \$4; exit }" "$map")
  [ $# = 3 ] || fail "the page does not list the volume slider"
  thumb_width=$3
  sx=$(field 1004 2) sy=$(( $(field 1004 3) + $(field 1004 5) / 2 )) sw=$(field 1004 4) stop=$(field 1004 3)
  xdotool mousemove --window "$win" $((sx + sw - 3)) $sy click 1
  key Home
  wait_until "pixel_is $((sx + 3)) $((stop + 5)) a1a1a1" "Home did not put the volume thumb at the left"
  xdotool mousemove --window "$win" $((sx + thumb_width / 2)) $sy
  xdotool mousedown 1
  for x in $((sx + 20)) $((sx + sw / 2)) $((sx + sw - 2)) $((sx + sw + 40)) $((sx + sw + 250)); do
    xdotool mousemove --window "$win" $x $((sy + 30))
  done
  xdotool mouseup 1
  xdotool mousemove --window "$win" $((sx + 8)) $sy
  xdotool mousemove --window "$win" $((sx + 20)) $sy
  wait_until "pixel_is $((sx + sw - 7)) $((stop + 5)) a1a1a1" "the volume thumb is not at the right end after the drag"

  # The crop handles on the input preview (zoom 100: the pane shows the 320 x 240 input 1:1).
  click_place preview_input
  wait_until "[ \"\$(value visible.input_pane)\" = 1 ]" "the input preview does not show"
  click_id 1113
  wait_until "checked 1113 && enabled 1031" "the crop box did not enable the margins"
  # Points in the video'"'"'s pixels: the renderer'"'"'s window lies 2 pixels into the pane.
  set -- $(place input_pane)
  px=$(($1 + 2)) py=$(($2 + 2))
  cursor() { "$PROBE"; }
  reference() { "$PROBE" font "$1"; }
  # alike CURSOR REFERENCE: the cursor is one of the reference'"'"'s lines (its pictures): by the
  # theme'"'"'s name when both have one, else by the picture (an animated cursor has no name).
  alike() {
    printf "%s\n" "$2" | {
      while IFS= read -r _ref; do
        case "$1|$_ref" in
          *" -|"* | *" -") [ "${1%% *}" != "${_ref%% *}" ] || exit 0 ;;
          *) [ "${1##* }" != "${_ref##* }" ] || exit 0 ;;
        esac
      done
      exit 1
    }
  }
  hover() {
    xdotool mousemove --window "$win" $((px + $1)) $((py + $2))
    xdotool mousemove --window "$win" $((px + $1 + 1)) $((py + $2))
  }
  arrow=$(reference 68) sizens=$(reference 116) sizewe=$(reference 108) sizeall=$(reference 52) wait=$(reference 150)
  # Each handle, one pixel in from the picture'"'"'s edges, reached from inside the crop (the arrow), so
  # that the shape read is the handle'"'"'s own; the corners in pairs of one shape.
  shape_at() {
    hover 160 120
    wait_until "alike \"\$(cursor)\" \"$arrow\"" "inside the crop the cursor stays a size cursor"
    hover $1 $2
    holds_within 30 "! alike \"\$(cursor)\" \"$arrow\"" || fail "no size cursor over the handle at $1,$2"
    shape=$(cursor)
  }
  shape_at 1 1; nwse=$shape
  shape_at 318 1; nesw=$shape
  shape_at 318 238; alike "$shape" "$nwse" || fail "the bottom-right handle does not show the top-left one'"'"'s cursor"
  shape_at 1 238; alike "$shape" "$nesw" || fail "the bottom-left handle does not show the top-right one'"'"'s cursor"
  ! alike "$nwse" "$nesw" || fail "the two diagonal cursors look alike"
  for shape in "$nwse" "$nesw"; do
    for other in "$sizens" "$sizewe" "$sizeall"; do ! alike "$shape" "$other" || fail "a corner shows a side'"'"'s cursor"; done
  done
  shape_at 160 1; alike "$shape" "$sizens" || fail "the top handle does not show the up-down cursor"
  shape_at 160 238; alike "$shape" "$sizens" || fail "the bottom handle does not show the up-down cursor"
  shape_at 1 120; alike "$shape" "$sizewe" || fail "the left handle does not show the left-right cursor"
  shape_at 318 120; alike "$shape" "$sizewe" || fail "the right handle does not show the left-right cursor"
  hover 160 120
  wait_until "alike \"\$(cursor)\" \"$arrow\"" "inside the crop the cursor stays a size cursor"

  # The top-left corner dragged out of the pane, over the page, and let go there: the margins
  # that drag set (240 and 180: the picture keeps 80 x 60) stay through a hover over the pane
  # and a press and release inside the crop (which shows the move cursor).
  hover 1 1
  wait_until "alike \"\$(cursor)\" \"$nwse\"" "no size cursor on the corner"
  xdotool mousedown 1
  for step in "60 60" "200 150" "330 250" "420 420" "560 520"; do
    set -- $step
    xdotool mousemove --window "$win" $((px + $1)) $((py + $2))
  done
  alike "$(cursor)" "$nwse" || fail "the drag lost its size cursor outside the pane"
  xdotool mouseup 1
  wait_until "[ \"\$(text_of 1031)\" = 240 ] && [ \"\$(text_of 1029)\" = 180 ]" \
    "the drag let go outside the pane did not end (left $(text_of 1031), top $(text_of 1029))"
  wait_until "alike \"\$(cursor)\" \"$arrow\"" "the arrow did not come back when the drag ended"
  hover 40 30
  hover 60 50
  hover 290 220
  xdotool mousedown 1
  wait_until "alike \"\$(cursor)\" \"$sizeall\"" "a press inside the crop does not show the move cursor"
  xdotool mouseup 1
  wait_until "alike \"\$(cursor)\" \"$arrow\"" "the arrow did not come back after the press inside the crop"
  [ "$(text_of 1031)" = 240 ] && [ "$(text_of 1029)" = 180 ] ||
    fail "a hover after the drag moved the crop (left $(text_of 1031), top $(text_of 1029))"

  # Connect: the wait cursor while it runs, on a server that answers nothing; it ends when the
  # server goes.
  click_id 1018
  wait_until "checked 1018 && enabled 1019" "the stream box did not enable the URL field"
  type_into 1019 "rtmp://127.0.0.1:$PORT/live"
  wait_text 1019 "rtmp://127.0.0.1:$PORT/live"
  wait_until "enabled 1016" "the stream box did not enable Connect"
  click_id 1016
  wait_until "alike \"\$(cursor)\" \"$wait\"" "Connect does not show the wait cursor ($(cursor))"
  kill "$(cat "$WORK/server.pid")"
  problem() { XWIN_TIMEOUT=1 xwin_find --onlyvisible "^Problem with Primary Server\$" 2>/dev/null; }
  wait_until "[ -n \"\$(problem)\" ] || ! alike \"\$(cursor)\" \"$wait\"" "Connect did not end when the server went"
  if box=$(problem) && [ -n "$box" ]; then
    keys_to "$box" Return
    gone "Problem with Primary Server"
  fi
  wait_until "! alike \"\$(cursor)\" \"$wait\"" "the wait cursor stays after Connect"

  close_window
' "$program"

# The close saves the page to the start-up profile (the profile /p named stays as it was).
saved="${XDG_CONFIG_HOME:-$work/home/.config}/Morvane/Vantrel 2.5/startup.xml"
cp "$saved" "$shots/pointer_saved_profile.xml"
volume=$(xmllint --xpath "string(//capture/audio/input_volume)" "$saved")
[ "$volume" = 100 ] || { echo "FAIL: the volume moved after its drag ended outside the slider: $volume"; exit 1; }
echo "pointer and focus test passed"
