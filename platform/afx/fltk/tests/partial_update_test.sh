#!/bin/sh
# Runs the partial-update probe under a virtual X server of the given depth: the first picture
# must reach the screen; after the probe repainted only its child (having changed the rest of
# its surface without saying so), the child's points must show the new colour and the rest
# must still show the old one. Every wait is for an event, bounded only against hangs.
set -eu
program=$(readlink -f "$1")
depth=$2
. "$(dirname "$(readlink -f "$0")")/../../../../tests/x/screen_test.sh"
export WORK="$work"
on_screen 300 "400x300x$depth" '
  "$0" "$WORK/go" > "$WORK/out.txt" 2> "$WORK/err.txt" &
  pid=$!
  show_on_failure "program output" "$WORK/out.txt"
  show_on_failure "program errors" "$WORK/err.txt"
  win=$(xwin_find --onlyvisible "^Vantrel partial update\$") || true
  [ -n "$win" ] || fail "the probe window did not appear"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # Counts the points printed after the stage line that a fresh screenshot does not show in
  # their colours, and those that show the red the backend was never told of.
  wrong_of() {
    import -window root "$WORK/shot.png"
    wrong=0 red=0
    sed -n "/^$1\$/,/^[a-z]/p" "$WORK/out.txt" | grep "^[0-9]" > "$WORK/points.txt" || true
    while read -r x y want; do
      got=$(convert "$WORK/shot.png" -format "%[hex:p{$((X + x)),$((Y + y))}]" info: | cut -c1-6 | tr A-F a-f)
      [ "$got" = "$want" ] || { wrong=$((wrong + 1)); last="($x,$y) is $got, not $want"; }
      [ "$got" != ff0000 ] || { red=$((red + 1)); redlast="($x,$y) is $got, not $want"; }
    done < "$WORK/points.txt"
    [ -s "$WORK/points.txt" ] || { wrong=1; last="no points for $1"; }
  }
  timeout 120 sh -c "until grep -q ^first \"$WORK/out.txt\"; do kill -0 $pid || exit 1; sleep 0.05; done" ||
    fail "the probe did not paint"
  for attempt in $(seq 1 600); do wrong_of first; [ $wrong = 0 ] && break; done
  [ $wrong = 0 ] || fail "first picture: $wrong points differ, e.g. $last"
  touch "$WORK/go"
  timeout 120 sh -c "until grep -q ^second \"$WORK/out.txt\"; do kill -0 $pid || exit 1; sleep 0.05; done" ||
    fail "the probe did not repaint"
  # The child turns yellow once the update arrives; the screen then shows it whole. Red
  # anywhere outside the child means more than the repainted part was sent.
  for attempt in $(seq 1 600); do
    wrong_of second
    [ $wrong = 0 ] && break
    [ $red = 0 ] || fail "more than the repainted part reached the screen: $redlast"
  done
  [ $wrong = 0 ] || fail "after the partial update: $wrong points differ, e.g. $last"
  xdotool windowfocus --sync "$win"
  xdotool key Escape
  program_ends
' "$program"
