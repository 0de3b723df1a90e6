#!/bin/sh
# Runs the renderer probe under a virtual X server: once it has drawn camera frames (and a
# mixer bitmap over part of them) it names points of its window with the colours it drew; a
# screenshot must show those colours there, the picture must not be flat, and Escape must end
# the program with 0. Every wait is for an event, bounded only against hangs.
set -eu
program=$(readlink -f "$1")
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
printf 'Test Pattern Camera: fixed_size=320x240 subtypes=RGB32\n' > "$work/faults.txt"
export WORK="$work" VTL_DEVICE_FAULTS="$work/faults.txt"
on_screen 300 800x600x24 '
  "$0" > "$WORK/out.txt" 2> "$WORK/err.txt" &
  pid=$!
  show_on_failure "program output" "$WORK/out.txt"
  show_on_failure "program errors" "$WORK/err.txt"
  win=$(xwin_find --onlyvisible "^Vantrel preview probe\$") || true
  [ -n "$win" ] || fail "the probe window did not appear"
  timeout 120 sh -c "until grep -q ^ready \"$WORK/out.txt\"; do kill -0 $pid || exit 1; sleep 0.05; done" ||
    fail "the probe did not draw"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # The screen catches up with the window after its last paint: try until it has, or give up.
  for attempt in $(seq 1 600); do
    import -window root "$WORK/shot.png"
    wrong=0
    colours=""
    while read -r a b c d; do
      case $a in ready) continue ;; overlay) x=$b y=$c want=$d ;; *) x=$a y=$b want=$c ;; esac
      got=$(convert "$WORK/shot.png" -format "%[hex:p{$((X + x)),$((Y + y))}]" info: | cut -c1-6 | tr A-F a-f)
      [ "$got" = "$want" ] || { wrong=$((wrong + 1)); last="($x,$y) is $got, not $want"; }
      colours="$colours $want"
    done < "$WORK/out.txt"
    [ $wrong = 0 ] && break
  done
  [ $wrong = 0 ] || fail "$wrong points differ on the screen, e.g. $last"
  distinct=$(echo $colours | tr " " "\n" | sort -u | wc -l)
  [ "$distinct" -ge 4 ] || fail "the picture is flat: $colours"
  xdotool windowfocus --sync "$win"
  xdotool key Escape
  program_ends
' "$program"
