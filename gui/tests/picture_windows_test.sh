#!/bin/sh
# The windowed program on the screen it runs on, under a virtual X server of the size and depth
# given, over a patterned desktop, driven as a person would:
# - the splash and the about box (opened from the Help menu) sit in the middle of the screen
#   (xdotool's geometry); at 32 bits per pixel the clear corners of their picture show the
#   screen behind them (the desktop, the main window), at 16 the window is cut to its card and
#   shows the picture unblended inside; the version line and the legal notice are drawn on the
#   picture without a box of their own;
# - the pointer resting on Start shows its tip by the pointer: a window of its own above the
#   window manager holding the tip's text, gone when the pointer leaves or presses;
# - during the session that press started, another X client destroys the main window
#   (xdotool windowclose): the session stops as a close stops it, the program ends with 0, and
#   its file decodes with ffmpeg -xerror.
# Screenshots are probed by pixel and kept in the folder given. Every wait is for an event,
# bounded only against hangs. The splash goes by itself after two seconds; a machine too busy to
# catch it drawn in that time starts the program again (a few times) rather than fail.
#
# Arguments: the program, the screenshot folder, the screen ("1280x1024x24").
set -eu
program=$(readlink -f "$1")
shots=$2
screen=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>400</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export WORK="$work" SHOTS="$shots" SCREEN="$screen" HOME="$work/home" VTL_GUI_TEST_STATE="$work/state.txt" \
  FAILURE_SHOT="picture_windows_${screen}_failure" HELPERS="$here/window_helpers.sh"
on_screen 500 "$screen" '
  . "$HELPERS"
  cd "$WORK"
  width=${SCREEN%%x*}; rest=${SCREEN#*x}; height=${rest%%x*}; depth=${rest#*x}
  tag="${width}x${height}x${depth}"
  # "r,g,b" of each point of an image ("x,y" arguments), one line.
  pixels() {
    _p_file=$1; shift
    _p_format=""
    for _p in "$@"; do
      _p_x=${_p%,*}; _p_y=${_p#*,}
      _p_format="$_p_format%[fx:int(255*p{$_p_x,$_p_y}.r+0.5)],%[fx:int(255*p{$_p_x,$_p_y}.g+0.5)],%[fx:int(255*p{$_p_x,$_p_y}.b+0.5)] "
    done
    convert "$_p_file" -format "$_p_format" info:
  }
  # The pointer away from every window: no tip comes up by chance.
  park_pointer() { xdotool mousemove $((width - 1)) $((height - 1)); }

  # ---- a desktop whose neighbouring pixels differ, so a picture read from a wrong place shows ----
  convert -size 256x256 gradient:"#3060F0"-"#F0C040" -rotate 90 "$WORK/tile.png"
  convert -size "${width}x${height}" "tile:$WORK/tile.png" -fill "#102010" -draw "line 0,0 $width,$height" \
    -draw "line $width,0 0,$height" "$WORK/desktop.png"
  display -window root "$WORK/desktop.png" || true
  import -window root "$WORK/desktop_shown.miff"
  park_pointer

  # check_picture WINDOW NAME BEHIND: the window is centred; its clear corners show the screen
  # behind it (the screenshot BEHIND) at 32 bits, the desktop outside its card at 16 (inside it
  # the picture as it is: black where it is clear); the texts lie on the picture. Screenshots
  # are taken with the program held still (and in a format quick to write and read): the
  # splash goes by itself. False when the window went before it was seen drawn.
  check_picture() {
    _c_win=$1 _c_name=$2 _c_behind=$3
    _c_geometry=$(xdotool getwindowgeometry --shell "$_c_win" 2> /dev/null) || {
      echo "the $_c_name went before it was seen"
      return 1
    }
    eval "$_c_geometry"
    [ "$X" = $(((width - WIDTH) / 2)) ] && [ "$Y" = $(((height - HEIGHT) / 2)) ] ||
      fail "the $_c_name is at $X,$Y ($WIDTH x $HEIGHT), not in the middle of the $width x $height screen"
    corners="2,2 $((WIDTH - 3)),2 2,$((HEIGHT - 3)) $((WIDTH - 3)),$((HEIGHT - 3)) 8,3"
    on_screen_points=""
    for c in $corners; do on_screen_points="$on_screen_points $((X + ${c%,*})),$((Y + ${c#*,}))"; done
    text_points="165,118 172,118 462,261 470,261 462,221 470,221"
    on_screen_texts=""
    for c in $text_points; do on_screen_texts="$on_screen_texts $((X + ${c%,*})),$((Y + ${c#*,}))"; done
    # What the screen behind shows there, read in one go: the corners, then the texts'"'"' rows.
    set -- $(pixels "$_c_behind" $on_screen_points $on_screen_texts)
    expected=""
    for c in $corners; do expected="$expected$1 "; shift; done
    behind_texts="$*"
    if [ "$depth" -le 16 ]; then
      # Cut to the card (7,2)-(576,269): the first four corners are outside, (8,3) inside.
      expected="$(echo "$expected" | cut -d" " -f1-4) 0,0,0 "
    fi
    # The window is on the screen before it has drawn itself, and until then shows what was
    # behind it, which is also what its clear corners show; a drawing may reach the screen in
    # bands. So the texts'"'"' rows are read as well (each place and beside it, as probed below):
    # on every row the picture shows unlike the screen behind before the window counts as drawn.
    seen=""
    drawn=""
    shown() {
      held_still import -window root "$WORK/picture.miff"
      set -- $(pixels "$WORK/picture.miff" $on_screen_points $on_screen_texts)
      seen=""
      for c in $corners; do seen="$seen$1 "; shift; done
      [ "$seen" = "$expected" ] || return 1
      k=0 row=""
      for b in $behind_texts; do
        [ "$1" = "$b" ] || row=drawn
        shift
        k=$((k + 1))
        if [ $((k % 2)) = 0 ]; then
          [ -n "$row" ] || return 1
          row=""
        fi
      done
      drawn=1
    }
    there() { xdotool getwindowgeometry "$_c_win" > /dev/null 2>&1; }
    wait_until "shown || ! there" || true
    if [ -z "$drawn" ]; then
      ! there || fail "the $_c_name was not seen drawn with its corners showing the screen behind them ($seen; behind: $expected)"
      echo "the $_c_name went before it was seen drawn ($seen; behind: $expected)"
      return 1
    fi
    convert "$WORK/picture.miff" -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage "$WORK/window.png"
    cp "$WORK/window.png" "$SHOTS/picture_window_${_c_name}_$tag.png"
    # The version line (27,106 140 x 13) and the legal notice (64,218 400 x 45): where no letter
    # is, inside their places, the picture shows as it does just beside them.
    set -- $(pixels "$WORK/window.png" $text_points)
    [ "$1" = "$2" ] || fail "the $_c_name'"'"'s version line sits in a box ($1 inside, $2 beside it)"
    [ "$3" = "$4" ] && [ "$5" = "$6" ] || fail "the $_c_name'"'"'s legal notice sits in a box ($3, $5 inside; $4, $6 beside)"
    # Dark letters there.
    letters=$(convert "$WORK/window.png" -crop 140x13+27+106 +repage -colorspace Gray -threshold 50% -negate \
      -format "%[fx:int(mean*w*h+0.5)]" info:)
    [ "$letters" -ge 5 ] || fail "the $_c_name shows no version text ($letters dark pixels)"
  }

  # ---- the splash, over the desktop ----
  attempt=1
  while :; do
    "$0" /p "$WORK/profile.xml" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 &
    pid=$!
    splash=$(xwin_find --onlyvisible "^Vantrel Starting\$") || true
    [ -n "$splash" ] || fail "no splash at the start"
    # Held still at once: the splash goes two seconds after it shows, and on a busy machine the
    # search that found it may have taken much of that. Each screenshot below lets the program
    # run again only after it has been taken.
    kill -STOP "$pid"
    ! check_picture "$splash" splash "$WORK/desktop_shown.miff" || break
    [ $attempt -lt 5 ] || fail "the splash went before it was seen drawn, $attempt times"
    attempt=$((attempt + 1))
    stop_program
    wait "$pid" || true
    echo "starting the program again"
  done

  if [ "$depth" -le 16 ]; then
    warn=$(popup "Display Color Quality Warning")
    keys_to "$warn" Return
  fi
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear after the splash"
  wait_until "[ -s \"$map\" ] && [ -n \"\$(value rect.start)\" ] && [ -n \"\$(value rect.menu_bar.1)\" ]" \
    "the window shows nothing"

  # ---- the about box, over the main window and the desktop: what the screen showed just before ----
  park_pointer
  import -window root "$WORK/before.miff"
  settled() {
    import -window root "$WORK/again.miff"
    d=$(compare -metric AE "$WORK/before.miff" "$WORK/again.miff" null: 2>&1 || true)
    cp "$WORK/again.miff" "$WORK/before.miff"
    [ "${d%% *}" = 0 ]
  }
  wait_until settled "the screen does not settle"
  set -- $(value rect.menu_bar.1)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  wait_until "[ \"\$(value menu.open)\" = 1 ] && [ -n \"\$(value menu.item.57664)\" ]" "the Help menu did not open"
  set -- $(value menu.item.57664)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  about=$(popup "About Vantrel")
  park_pointer
  check_picture "$about" about "$WORK/before.miff" || fail "the about box went by itself"
  xdotool mousemove --window "$about" 300 150 click 1
  gone "About Vantrel"

  # ---- the tip of Start, by the pointer ----
  set -- $(value rect.start)
  px=$(($1 + $3 / 2)) py=$(($2 + $4 / 2))
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove --window "$win" "$px" "$py"
  tip=$(popup "Start encoding")
  xwininfo -id "$tip" | grep -q "Override Redirect State: yes" || fail "the tip is a window the window manager places"
  pointer_x=$((X + px)) pointer_y=$((Y + py))
  tip_seen() {
    eval "$(xdotool getwindowgeometry --shell "$tip")"
    import -window root -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage "$WORK/tip.png"
    set -- $(pixels "$WORK/tip.png" 2,2)
    dark=$(convert "$WORK/tip.png" -crop "$((WIDTH - 4))x$((HEIGHT - 4))+2+2" +repage -colorspace Gray -threshold 50% \
      -negate -format "%[fx:int(mean*w*h+0.5)]" info:)
    r=${1%%,*} b=${1##*,}
    [ "$r" -ge 240 ] && [ "$b" -ge 200 ] && [ "$dark" -ge 30 ]
  }
  wait_until tip_seen || fail "the tip does not show its text on its light background"
  cp "$WORK/tip.png" "$SHOTS/picture_windows_start_tip_$tag.png"
  [ "$X" = "$pointer_x" ] && [ "$Y" -gt "$pointer_y" ] && [ "$Y" -le $((pointer_y + 40)) ] ||
    fail "the tip is at $X,$Y, not below the pointer at $pointer_x,$pointer_y"
  import -window root "$SHOTS/picture_windows_tip_on_screen_$tag.png"
  park_pointer
  wait_until "xwin_absent \"^Start encoding\\\$\"" "the tip stayed when the pointer left"
  # Back on Start: the tip again, and a press puts it away (and starts the session).
  xdotool mousemove --window "$win" "$px" "$py"
  tip=$(popup "Start encoding")
  xdotool click 1
  wait_until "xwin_absent \"^Start encoding\\\$\"" "the tip stayed after the press"

  # ---- the main window destroyed by another client during the session ----
  wait_until "[ \"\$(value running)\" = 1 ] && [ \$(size_of clip.zkt) -gt 20000 ]" "the session did not start"
  xdotool windowclose "$win"
  program_ends
  grep -q "Session Stopped" session.log || fail "the session did not stop before the program ended"
  last=$(tr -d "\r" < session.log | grep -v "^\$" | tail -n 1)
  case "$last" in *"Closing Application.") ;; *) fail "the log is not finished: $last" ;; esac
  # A ZKT file is an FLV-structured stream under its own signature: ffmpeg reads a copy with the
  # FLV one.
  cp clip.zkt clip.flv
  printf FLV | dd of=clip.flv bs=1 count=3 conv=notrunc 2>/dev/null
  ffmpeg -nostdin -v error -xerror -i clip.flv -f null - || fail "the file does not decode"
  frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 clip.flv)
  [ "$frames" -gt 10 ] || fail "the file holds $frames video frames"
' "$program"
