#!/bin/sh
# Closes the windowed program's main window as a window manager does (WM_DELETE_WINDOW) and
# checks that the program ends cleanly: exit code 0 and its session log finished. Every wait is
# for an event, bounded only against hangs.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device></audio></capture><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export WORK="$work" CLOSER="$closer" HOME="$work/home"
timeout 300 "$(dirname "$XWIN")/xvfb_run.sh" -s "-screen 0 800x600x24" sh -c '
  set -eu
  . "$XWIN"
  cd "$WORK"
  "$0" /p "$WORK/profile.xml" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 &
  pid=$!
  fail() { echo "$1"; cat "$WORK/out.txt"; kill "$pid" 2>/dev/null || true; exit 1; }
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear"
  "$CLOSER" "$win" || fail "the close request could not be sent"
  status=0
  wait "$pid" || status=$?
  [ $status = 0 ] || fail "the program ended with $status"
  [ -s "$WORK/session.log" ] || fail "no session log"
  last=$(tr -d "\r" < "$WORK/session.log" | grep -v "^\$" | tail -n 1)
  case "$last" in *"Closing Application.") ;; *) fail "the log is not finished: $last" ;; esac
' "$program"
