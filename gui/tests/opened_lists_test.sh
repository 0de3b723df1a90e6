#!/bin/sh
# Opened lists and the places dialogs open at, as a person sees them under a virtual X server:
# - the frame-rate list's 16 items: the wheel scrolls the opened list to its last item, which a
#   click chooses; Up and Down walk the opened list end to end with the current row in view;
# - the AutoAdjust dialog's "Largest buffer (s)" list opens past the dialog's bottom edge and
#   its last item takes a click;
# - after the main window moved, the Advanced dialog opens as far from it as before, and the
#   credits open centred over it.
# Each step waits for what the page or the screen shows, bounded only against hangs.
# Screenshots go to the folder given.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>800</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export FAILURE_SHOT=opened_lists_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" \
       VTL_GUI_TEST_STATE="$work/state.txt" HELPERS="$here/window_helpers.sh"
on_screen 600 1280x1024x24 '
  [ -n "${VTL_TRACE:-}" ] && set -x
  . "$HELPERS"
  start_program "$0"
  wait_text 1000 "Test Pattern Camera"
  wait_text 1008 "25.00"

  # A pixel of the screen, "rrggbb".
  screen_pixel() {
    import -window root -crop "1x1+$1+$2" +repage "$WORK/pixel.png"
    convert "$WORK/pixel.png" -format "%[hex:p{0,0}]" info: 2>/dev/null | cut -c1-6 | tr A-F a-f
  }
  pixel_is() { [ "$(screen_pixel "$1" "$2")" = "$3" ]; }
  # A window'"'"'s place on the screen: sets X, Y, WIDTH and HEIGHT.
  place_of() { eval "$(xdotool getwindowgeometry --shell "$1")"; }

  # The opened frame-rate list lies under its field: eight rows of 13 pixels, the current one
  # on 0x606060, the others on 0x4A4A4A; its right strip is the scroll bar.
  place_of "$win"
  list_x=$(( X + $(field 1008 2) )); rows_top=$(( Y + $(field 1008 3) + $(field 1008 5) ))
  probe_x=$(( list_x + $(field 1008 4) - 17 - 8 ))
  row_y() { echo $(( rows_top + $1 * 13 + 6 )); }
  current_row_is() { pixel_is $probe_x "$(row_y "$1")" 606060; }
  other_row_is() { pixel_is $probe_x "$(row_y "$1")" 4a4a4a; }

  # With the mouse: the list opens with "25.00" (the fifth item) current; three notches of the
  # wheel bring the last rows into view, and a click on the last row chooses "1.00".
  click_id 1008
  wait_until "current_row_is 4" "the opened list does not show its current row 4 (seen $(screen_pixel $probe_x $(row_y 4)))"
  window_shot "$win" "$SHOTS/opened_list_first_rows.png"
  xdotool mousemove $(( list_x + 10 )) "$(row_y 2)" click 5 click 5 click 5
  wait_until "other_row_is 4 && ! current_row_is 0" "the wheel did not scroll the opened list"
  window_shot "$win" "$SHOTS/opened_list_last_rows.png"
  xdotool mousemove $(( list_x + 10 )) "$(row_y 7)" click 1
  wait_text 1008 "1.00"

  # With the keyboard: Up walks back to the first item and Down to the last, each step awaited;
  # the current item is always in view.
  click_id 1008
  wait_until "current_row_is 7" "the opened list does not show its last item as current"
  for i in 14 13 12 11 10 9 8 7 6 5 4 3 2 1 0; do
    key Up
    wait_until "[ \"\$(selection_of 1008)\" = $i ]" "Up did not move the opened list to $i"
  done
  wait_until "current_row_is 0" "the first item is not shown current at the top"
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
    key Down
    wait_until "[ \"\$(selection_of 1008)\" = $i ]" "Down did not move the opened list to $i"
  done
  wait_until "current_row_is 7 && other_row_is 6" \
    "the last item is not shown current at the bottom (seen $(screen_pixel $probe_x $(row_y 7)))"
  window_shot "$win" "$SHOTS/opened_list_walked.png"
  key Return
  wait_text 1008 "1.00"

  # The AutoAdjust dialog: its list (at 141, 35 to 348, 58 in the dialog) opens 5 rows past the
  # dialog'"'"'s bottom; a click on the last row chooses it, and the list opened again shows
  # that row as the current one.
  click_id 1222
  wait_until "checked 1222 && enabled 1223" "Auto adjust did not switch on"
  click_id 1223
  adjust=$(popup "AutoAdjust Settings")
  place_of "$adjust"
  ax=$X ay=$Y adjust_bottom=$(( Y + HEIGHT ))
  buffer_row_y() { echo $(( ay + 58 + $1 * 13 + 6 )); }
  [ "$(buffer_row_y 4)" -gt "$adjust_bottom" ] || fail "the list'"'"'s last row would lie inside the dialog"
  open_buffer_list() { xdotool mousemove $(( ax + 200 )) $(( ay + 46 )) click 1; }
  buffer_row_shown() { [ "$(screen_pixel $(( ax + 330 )) "$(buffer_row_y 4)")" = "$1" ]; }
  under=$(screen_pixel $(( ax + 330 )) "$(buffer_row_y 4)")
  open_buffer_list
  wait_until "! buffer_row_shown $under" "the buffer list'"'"'s last row does not show past the dialog"
  screen_shot "$WORK/screen.png"
  cp "$WORK/screen.png" "$SHOTS/auto_adjust_list_open.png"
  other=$(screen_pixel $(( ax + 330 )) "$(buffer_row_y 4)")
  xdotool mousemove $(( ax + 200 )) "$(buffer_row_y 4)" click 1
  wait_until "buffer_row_shown $under" "the list stayed open after the click on its last row"
  open_buffer_list
  wait_until "! buffer_row_shown $under && ! buffer_row_shown $other" \
    "the last item is not the current one after the click (its row shows $(screen_pixel $(( ax + 330 )) "$(buffer_row_y 4)"))"
  screen_shot "$SHOTS/auto_adjust_last_chosen.png"
  xdotool key Escape
  keys_to "$adjust" Escape
  gone "AutoAdjust Settings"

  # Dialog places: the Advanced dialog keeps its distance from the main window when the window
  # has moved; the credits are centred over it.
  place_of "$win"
  wx=$X wy=$Y
  click_id 1010
  advanced=$(popup "Advanced Encoder Settings")
  place_of "$advanced"
  dx=$(( X - wx )) dy=$(( Y - wy ))
  keys_to "$advanced" Escape
  gone "Advanced Encoder Settings"
  xdotool windowmove --sync "$win" $(( wx + 120 )) $(( wy + 90 ))
  place_of "$win"
  [ "$X" = $(( wx + 120 )) ] || fail "the main window did not move (at $X, $Y)"
  wx=$X wy=$Y wcx=$(( X + WIDTH / 2 )) wcy=$(( Y + HEIGHT / 2 ))
  click_id 1010
  advanced=$(popup "Advanced Encoder Settings")
  place_of "$advanced"
  [ $(( X - wx )) = $dx ] && [ $(( Y - wy )) = $dy ] ||
    fail "the Advanced dialog opened at $X, $Y: $(( X - wx )), $(( Y - wy )) from the moved window, not $dx, $dy"
  keys_to "$advanced" Escape
  gone "Advanced Encoder Settings"
  centred() {
    place_of "$1"
    off_x=$(( X + WIDTH / 2 - wcx )) off_y=$(( Y + HEIGHT / 2 - wcy ))
    [ ${off_x#-} -le 1 ] && [ ${off_y#-} -le 1 ] || fail "$2 is not centred over the main window: its centre is $off_x, $off_y from the window'"'"'s"
  }
  set -- $(value rect.menu_bar.1)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  wait_until "[ \"\$(value menu.open)\" = 1 ] && [ -n \"\$(value menu.item.57664)\" ]" "the Help menu did not open"
  set -- $(value menu.item.57664)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  # (The about box places itself in the middle of the screen, as its picture is taken there.)
  about=$(popup "About Vantrel")
  xdotool mousemove --window "$about" 516 113 click 1
  credits=$(popup "Credits")
  centred "$credits" "the credits"
  screen_shot "$SHOTS/credits_over_moved_window.png"
  keys_to "$credits" Escape
  gone "Credits"
  xdotool mousemove --window "$about" 300 150 click 1
  gone "About Vantrel"
  close_window
' "$program"
echo "opened lists and dialog places test passed"
