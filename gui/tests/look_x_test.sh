#!/bin/sh
# The look's windows on a virtual X server, driven by xdotool as a user would: each control
# family's normal, pressed, focused and disabled looks probed by pixel on screenshots (kept in
# the folder given, one or more per family), the keyboard (Space, Enter, arrows, Tab and
# Shift+Tab) and the mouse, and the notifications the showcase dialog prints, in order. Then
# the message box's forms and answers, the about box, the splash closing by its timer and the
# input string dialog. Every wait is for an event (a window, a line, a pixel), bounded only
# against hangs.
set -eu
program=$(readlink -f "$1")
library=$(readlink -f "$2")
shots=$3
crash_program=$(readlink -f "$4")
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
export WORK="$work" SHOTS="$shots" PROGRAM="$program" LIBRARY="$library" CRASH_PROGRAM="$crash_program"
on_screen 600 1920x1080x24 '
  [ -n "${LOOK_TRACE:-}" ] && set -x
  out="$WORK/out.txt"
  show_on_failure "program output" "$out"
  start() { : > "$out"; "$PROGRAM" "$LIBRARY" "$@" > "$out" 2>&1 & pid=$!; }
  window() {
    w=$(xwin_find --onlyvisible "^$1\$") || true
    [ -n "$w" ] || { echo "FAIL: no window \"$1\"" >&2; cat "$out" >&2; exit 1; }
    echo "$w"
  }
  # The pixel of the window at (x, y) in its client coordinates, as "r g b". Screenshots are taken
  # with the program held still: the splash goes by itself sooner than one may take on a busy
  # machine.
  shot() { held_still window_frame "$win" "$WORK/shot.png"; }
  at() { convert "$WORK/shot.png" -format "%[fx:int(255*p{$1,$2}.r+0.5)] %[fx:int(255*p{$1,$2}.g+0.5)] %[fx:int(255*p{$1,$2}.b+0.5)]" info:; }
  # Waits until the pixel shows the colour, then keeps the screenshot under the name given.
  expect_pixel() {
    seen=""
    wait_until "shot; seen=\$(at $1 $2); [ \"\$seen\" = \"$3\" ]" || fail "pixel ($1,$2) is $seen, not $3 (${5:-})"
    [ -z "${4:-}" ] || cp "$WORK/shot.png" "$SHOTS/$4"
  }
  expect_line() { wait_until "grep -qx \"$1\" \"\$out\"" "no line \"$1\""; }
  # The line appears exactly N times: waits until N are there, then checks none more came.
  expect_count() {
    wait_until "[ \$(grep -cx \"$1\" \"\$out\") -ge $2 ]" || true
    [ "$(grep -cx "$1" "$out")" = "$2" ] || fail "$3"
  }
  # The lines given appear in the output in this order (others may come between).
  lines_in_order() {
    file="$out"
    last=0
    for want in "$@"; do
      n=$(grep -nx "$want" "$file" | cut -d: -f1 | awk -v l=$last "\$1 > l {print; exit}")
      [ -n "$n" ] || fail "\"$want\" does not follow in order"
      last=$n
    done
  }
  ended() {
    program_ends
    grep -qx "ended with $1" "$out" || fail "not ended with $1"
  }
  key() { xdotool windowfocus --sync "$win" key "$@"; }
  click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }

  # ---- the showcase: buttons, check boxes, lists, edit, spin, slider, styled lines ----
  start showcase
  win=$(window "Vantrel look")
  xdotool windowfocus --sync "$win"
  # The first stop, the Start button, has the focus: its focused face (a light edge); the
  # disabled button beside it has the disabled face; the dialog body is 0x363636.
  expect_pixel 300 200 "54 54 54" "" "dialog body"
  expect_pixel 15 27 "204 204 204" "buttons_focused.png" "focused button edge"
  expect_pixel 120 27 "70 70 70" "" "disabled button edge"
  # The pointer resting on a button changes nothing (the look has no hover state).
  xdotool mousemove --window "$win" 60 27
  expect_pixel 15 27 "204 204 204" "" "hovered button edge"
  # Tab on an owner-drawn button reaches the dialog as WM_FOCUS_NEXT.
  key Tab
  expect_line "focus 1003"
  expect_pixel 15 27 "96 96 96" "buttons_normal.png" "normal button edge"
  # Pressed by the mouse: the pressed face while the button is down, one click on release.
  xdotool mousemove --window "$win" 60 27 mousedown 1
  expect_pixel 15 27 "28 28 28" "buttons_pressed.png" "pressed button edge"
  xdotool mouseup 1
  expect_line "command 1001 0"
  # Enter on the focused button: one more click.
  key Return
  expect_count "command 1001 0" 2 "Enter did not click once"
  # Tab, Tab: the check box; Space checks it (its tick shows), the parent hears of it.
  key Tab
  expect_line "focus 1003"
  key Tab
  expect_line "focus 1004"
  key space
  expect_line "command 1004 0"
  expect_pixel 19 63 "204 204 204" "checkbox_checked.png" "checked tick"
  expect_pixel 289 63 "96 96 96" "checkbox_disabled.png" "disabled checked tick"
  # Shift+Tab from the check box goes back through the dialog to the bitmap button, and
  # Shift+Tab there posts WM_FOCUS_PREV back to the Start button.
  key shift+Tab
  key shift+Tab
  expect_line "focus 1001"
  # The lists: arrows in the palette, the disabled one greyed; a click drops the list, a
  # click on an item picks it, and the parent hears in order.
  expect_pixel 260 94 "192 192 192" "combos.png" "rounded combo arrow"
  expect_pixel 395 94 "144 144 144" "" "disabled combo arrow"
  expect_pixel 125 95 "192 192 192" "" "borderless combo arrow"
  click 200 95
  expect_line "command 1011 7"
  expect_pixel 250 110 "74 74 74" "combo_dropped.png" "opened list"
  click 200 113
  expect_line "command 1011 8"
  lines_in_order "command 1011 7" "command 1011 1" "command 1011 9" "command 1011 8"
  # The rounded edit: a black rounded edge round a grey ring.
  expect_pixel 45 120 "0 0 0" "edit_spin.png" "edit edge"
  expect_pixel 45 123 "96 96 96" "" "edit ring"
  # The spin: its middle line; a click on its upper half steps once, in order.
  expect_pixel 244 131 "70 70 70" "" "spin middle line"
  click 247 124
  expect_line "vscroll 1022 8 1"
  lines_in_order "notify 1022 -722" "command 1021 768" "vscroll 1022 4 1" "vscroll 1022 8 1"
  # The slider: its track, a drag of the thumb to the right end (100), arrows step back.
  expect_pixel 20 162 "32 32 32" "slider.png" "upper track line"
  expect_pixel 20 164 "96 96 96" "" "lower track line"
  # (Each step waits for its effect: the toolkit may fold motions queued behind a release.)
  xdotool mousemove --window "$win" 120 163 mousedown 1
  expect_pixel 15 156 "210 210 210" "" "the pressed slider takes the focus"
  xdotool mousemove --window "$win" 180 163
  expect_line "hscroll 1030 5 80"
  xdotool mousemove --window "$win" 224 163
  expect_line "hscroll 1030 5 100"
  xdotool mouseup 1
  expect_line "hscroll 1030 8 100"
  lines_in_order "hscroll 1030 5 80" "hscroll 1030 5 100" "hscroll 1030 4 100" "hscroll 1030 8 100"
  expect_pixel 222 163 "154 154 154" "slider_right.png" "thumb at the right end"
  key Left
  expect_line "hscroll 1030 0 99"
  key End
  expect_line "hscroll 1030 7 100"
  # The styled lines on the body colour.
  expect_pixel 400 200 "54 54 54" "static_lines.png" "styled lines background"
  cp "$WORK/shot.png" "$SHOTS/showcase.png"
  # Escape ends the dialog even with an owner-drawn button focused.
  key Escape
  ended 2

  # ---- the message box ----
  start message 0x31 "Stop Streaming" "Streaming will stop if you exit now. Are you sure you want to exit? This text is long enough to wrap over several lines inside the box."
  win=$(window "Stop Streaming")
  xdotool windowfocus --sync "$win"
  expect_pixel 190 200 "87 87 87" "message_box_yes_no.png" "message box body"
  expect_pixel 25 66 "212 154 42" "" "warning picture"
  key Return
  ended 1
  start message 0x31 "Stop Encoding" "Encoding will stop if you exit now."
  win=$(window "Stop Encoding")
  xdotool windowfocus --sync "$win"
  expect_pixel 190 200 "87 87 87" "" "message box body"
  key Escape
  ended 2
  start message 0x40 "Information" "One button, the information picture."
  win=$(window "Information")
  xdotool windowfocus --sync "$win"
  expect_pixel 25 66 "60 125 196" "message_box_information.png" "information picture"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  click $((WIDTH / 2)) 260
  ended 1

  # ---- the input string dialog ----
  start input
  win=$(window "New item")
  xdotool windowfocus --sync "$win"
  expect_pixel 100 10 "54 54 54" "" "input body"
  xdotool type --window "$win" "hello"
  # The typed text shows in white in the field.
  typed=0
  for attempt in $(seq 1 400); do
    shot
    if convert "$WORK/shot.png" -crop 290x20+20+66 -format %c histogram:info: | grep -qi "#FFFFFF"; then typed=1; break; fi
  done
  [ $typed = 1 ] || fail "the typed text does not show"
  cp "$WORK/shot.png" "$SHOTS/input_string.png"
  key Return
  ended 1
  grep -qx "text=hello" "$out" || fail "the entered text did not come back"

  # ---- the about box and the splash ----
  start about
  win=$(window "About Vantrel")
  expect_pixel 150 112 "240 240 240" "about.png" "plate behind the version"
  expect_pixel 2 2 "0 0 0" "" "transparent margin over the desktop black"
  click 300 150
  ended 1
  # The splash goes by itself after two seconds, which a busy machine may take to find it: held
  # still at once, and started again (a few times) when it went before it was seen
  # (catch_splash).
  splash_shown() {
    import -window root -crop "$splash_geometry" +repage "$WORK/shot.png"
    seen=$(at 150 112)
    [ "$seen" = "240 240 240" ]
  }
  seen=""
  catch_splash "start splash" splash_shown "pixel (150,112) is \$seen, not 240 240 240 (splash picture)"
  cp "$WORK/shot.png" "$SHOTS/splash.png"
  # It closes itself by its timer.
  ended 1

  # ---- a crash outside the console: the message in a message box, then the signal ----
  start crash "$CRASH_PROGRAM"
  win=$(window "Unrecoverable Error.")
  expect_pixel 190 200 "87 87 87" "crash_message.png" "crash message box"
  key Return
  status=0
  wait "$pid" || status=$?
  [ $status = 139 ] || fail "the crashed program ended with $status, not by SIGSEGV"
  grep -q "Vantrel has experienced an unrecoverable exception and must exit." "$out" || fail "no crash message on standard error"
' 
