#!/bin/sh
# Starts the windowed program with /p and /l under a virtual X server of 1024 x 768 at the
# given depth and checks: a screen below 32 bits shows the colour warning once, in the
# program's own box, wholly on the screen, and its OK clicked with the mouse lets the start go
# on; the main window carries the program's icon for the window manager (_NET_WM_ICON); the
# main window appears with
# the profile's settings reachable through the controller; its background reaches the screen
# in the look's colour; Escape leaves it open, and closed as a window manager closes it
# (WM_DELETE_WINDOW) the program ends with 0, its log written and finished.
# With "bad-log", /l names a file in a folder that does not exist: that is reported once, the
# controller's failure to open it in the program's message box, and the start goes on. Every
# wait is for an event, bounded only against hangs.
set -eu
program=$(readlink -f "$1")
depth=$2
closer=$(readlink -f "$3")
case=${4:-}
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
# Under the leak checker: the font library's process-long cache is not ours.
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>432</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
log=session.log
[ "$case" = bad-log ] && log="$work/no/such/folder/session.log"
export WORK="$work" DEPTH="$depth" LOG="$log" CLOSER="$closer" HOME="$work/home" VTL_GUI_TEST_STATE="$work/state.txt"
on_screen 300 "1024x768x$depth" '
  cd "$WORK"
  "$0" /x /p "$WORK/profile.xml" /l "$LOG" > "$WORK/out.txt" 2>&1 &
  pid=$!
  show_on_failure "program output" "$WORK/out.txt"
  if [ "$LOG" != session.log ]; then
    bad=$(xwin_find "^Invalid path or file name\$") || true
    [ -n "$bad" ] || fail "the invalid log path was not reported"
    xdotool windowfocus --sync "$bad"
    xdotool key Return
    # The controller cannot open that log either: its report comes in a message box.
    report=$(xwin_find --onlyvisible "^Problem writing log file\$") || true
    [ -n "$report" ] || fail "the log file problem was not reported in the message box"
    xdotool windowfocus --sync "$report"
    xdotool key Return
  fi
  # A depth-24 screen keeps 32 bits per pixel; depth 16 keeps 16.
  if [ "$DEPTH" -le 16 ]; then
    warn=$(xwin_find --onlyvisible "^Display Color Quality Warning\$") || true
    [ -n "$warn" ] || fail "the colour warning did not appear"
    window_shot "$warn" "$WORK/colour_warning.png"
    [ -z "${VTL_GUI_SHOT:-}" ] || cp "$WORK/colour_warning.png" "${VTL_GUI_SHOT%.png}_colour_warning.png"
    eval "$(xdotool getwindowgeometry --shell "$warn")"
    [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le 1024 ] && [ $((Y + HEIGHT)) -le 768 ] ||
      fail "the colour warning is not wholly on the screen: ${WIDTH}x$HEIGHT at $X,$Y"
    # The program'"'"'s box: its body 0x575757 (a channel a few steps off at 16 bits) below the
    # text, beside the button.
    body=$(convert "$WORK/colour_warning.png" -format "%[fx:int(255*p{30,$((HEIGHT - 40))}.r)] %[fx:int(255*p{30,$((HEIGHT - 40))}.g)] %[fx:int(255*p{30,$((HEIGHT - 40))}.b)]" info:)
    for c in $body; do
      [ "$c" -ge 80 ] && [ "$c" -le 94 ] || fail "the colour warning is not in the program'"'"'s box (body $body)"
    done
    # OK, clicked with the mouse: the one button sits centred, 250 pixels down.
    xdotool mousemove --window "$warn" $((WIDTH / 2)) 261 click 1
    wait_until "XWIN_TIMEOUT=5 xwin_absent --onlyvisible \"^Display Color Quality Warning\\\$\"" "OK did not close the colour warning"
  fi
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear"
  if ! xwin_absent "^Display Color Quality Warning\$"; then
    fail "the colour warning is still there, or came twice"
  fi
  # The window manager is given the program'"'"'s icon, 32 by 32.
  icon=$(xprop -id "$win" -notype 32c _NET_WM_ICON 2>&1)
  case "$icon" in "_NET_WM_ICON = 32, 32, "*) ;; *) fail "the main window has no icon: $(echo "$icon" | cut -c 1-80)" ;; esac
  # The controller answers the profile: its start-up profile, the session (the output file) and
  # a setting read from it. The program writes (and closes) this file while the dialog
  # initialises, before the window is shown, so it is whole once the window is visible.
  [ -s "$WORK/state.txt" ] || fail "no controller state beside the visible window"
  grep -qx "profile=$WORK/profile.xml" "$WORK/state.txt" || fail "profile path: $(cat "$WORK/state.txt")"
  grep -qx "session=$WORK/clip.zkt" "$WORK/state.txt" || fail "session: $(cat "$WORK/state.txt")"
  grep -qx "video_datarate=432" "$WORK/state.txt" || fail "data rate: $(cat "$WORK/state.txt")"
  # A point in the free space above the controls shows the background 0x2D2D2D (at 16 bits a
  # channel may come back a few steps off).
  eval "$(xdotool getwindowgeometry --shell "$win")"
  px=$((X + WIDTH / 2)); py=$((Y + 20))
  seen=""
  for attempt in $(seq 1 600); do
    import -window root "$WORK/shot.png"
    seen=$(convert "$WORK/shot.png" -format "%[fx:int(255*p{$px,$py}.r)] %[fx:int(255*p{$px,$py}.g)] %[fx:int(255*p{$px,$py}.b)]" info:)
    ok=1
    for c in $seen; do [ "$c" -ge 37 ] && [ "$c" -le 53 ] || ok=0; done
    [ $ok = 1 ] && break
  done
  [ $ok = 1 ] || fail "background at ($px,$py) is $seen, not 45 45 45"
  [ -n "${VTL_GUI_SHOT:-}" ] && cp "$WORK/shot.png" "$VTL_GUI_SHOT"
  xdotool windowfocus --sync "$win"
  xdotool key Escape
  # Escape went to the window (its log line would say it ended); the close request ends it.
  "$CLOSER" "$win" || fail "the close request could not be sent"
  program_ends
  # /l with a bare name: the log is in the current folder, finished.
  if [ "$LOG" = session.log ]; then
    [ -s "$WORK/session.log" ] || fail "no session log in the current folder"
    last=$(tr -d "\r" < "$WORK/session.log" | grep -v "^\$" | tail -n 1)
    case "$last" in *"Closing Application.") ;; *) fail "the log is not finished: $last" ;; esac
  fi
' "$program"
