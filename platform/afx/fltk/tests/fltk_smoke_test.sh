#!/bin/sh
# Runs the FLTK smoke program under a virtual X server: waits for its dialog to appear, checks
# on a screenshot that the dialog's own background reached the screen, drags across the
# background in one burst of input (press, move, release: the toolkit gets the move and the
# release together and holds the move back), which must reach the dialog as a move to where
# the button was let go before the release, then presses Escape, which must end the dialog
# with IDCANCEL. Every wait is for an event, bounded only against hangs.
set -eu
program=$1
. "$(dirname "$(readlink -f "$0")")/../../../../tests/x/screen_test.sh"
export WORK="$work"
on_screen 300 800x600x24 '
  "$0" > "$WORK/out.txt" 2>&1 &
  pid=$!
  win=$(xwin_find "^Vantrel window layer\$") || true
  [ -n "$win" ] || fail "the dialog did not appear"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # A point of the dialog away from its controls: its background colour once it is drawn.
  px=$((X + 8)); py=$((Y + HEIGHT - 4))
  seen=""
  for attempt in $(seq 1 600); do
    import -window root "$WORK/shot.png"
    seen=$(convert "$WORK/shot.png" -format "%[fx:int(255*p{$px,$py}.r)],%[fx:int(255*p{$px,$py}.g)],%[fx:int(255*p{$px,$py}.b)]" info:)
    [ "$seen" = "54,54,54" ] && break
  done
  [ "$seen" = "54,54,54" ] || fail "background at ($px,$py) is $seen, not 54,54,54"
  xdotool mousemove --window "$win" 20 45 mousedown 1 mousemove --window "$win" 150 55 mouseup 1
  wait_until "grep -q \"^up \" \"\$WORK/out.txt\" || ! kill -0 $pid 2>/dev/null" || true
  up=$(grep -m 1 "^up " "$WORK/out.txt") || fail "the release did not reach the dialog"
  before=$(grep -B 1 -m 1 "^up " "$WORK/out.txt" | head -n 1)
  [ "$before" = "move ${up#up }" ] ||
    fail "the release ($up) came without a move to its place before it (before it: $before)"
  xdotool windowfocus --sync "$win"
  xdotool key Escape
  status=0
  wait "$pid" || status=$?
  cat "$WORK/out.txt"
  grep -q "ended with 2" "$WORK/out.txt" || fail "the dialog did not end with IDCANCEL"
  exit $status
' "$program"
