#!/bin/sh
# Starts the windowed program with /p and /l under a virtual X server of the given depth and
# checks: a screen below 32 bits shows the colour warning once; the main window appears with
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
on_screen 300 "800x600x$depth" '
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
    warn=$(xwin_find "^Display Color Quality Warning\$") || true
    [ -n "$warn" ] || fail "the colour warning did not appear"
    xdotool windowfocus --sync "$warn"
    xdotool key Return
  fi
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear"
  if ! xwin_absent "^Display Color Quality Warning\$"; then
    fail "the colour warning is still there, or came twice"
  fi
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
