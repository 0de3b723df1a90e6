#!/bin/sh
# The preview panel on a virtual X server, on the real controller and the built-in devices:
#  - the input and output previews show moving frames (two screenshots of each pane differ),
#    both meter bars of the stereo tone stand apart and light with it, go dark when the mute
#    box is checked and light again;
#  - a corner drag and a move drag on the input pane give the controller even crop margins, the
#    overlay darkens what is cropped away, and the next session encodes at the cropped size
#    (ffprobe reads the file) while its previews move;
#  - zoom makes the panes wider than the panel: the scroll bar comes on centred, a click beside
#    the thumb pages left, dragging the thumb to the left end scrolls to 0.
# Every wait is for an event (a state line, a screenshot that changed), bounded only against
# hangs. The screenshots are kept in the folder given third.
set -eu
program=$(readlink -f "$1")
library=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><process><video><crop><left>0</left><right>0</right><top>0</top><bottom>0</bottom></crop></video></process><encode><video><format>VP6</format><datarate>432</datarate></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
# A microphone with a selector of two inputs, as sound cards have: muting switches the enabled
# one off, and its sound with it.
echo "Test Tone Microphone: inputs=Microphone,Line In" > "$work/devices.txt"
export VTL_DEVICE_FAULTS="$work/devices.txt"
export WORK="$work" PROGRAM="$program" LIBRARY="$library" SHOTS="$shots" HOME="$work/home"
on_screen ${VTL_TEST_TIMEOUT:-560} 1024x768x24 '
  [ -n "${VTL_TRACE:-}" ] && set -x
  cd "$WORK"
  "$PROGRAM" "$LIBRARY" "$WORK/profile.xml" "$WORK" > "$WORK/out.txt" 2>&1 &
  pid=$!
  show_on_failure "program output" "$WORK/out.txt"
  show_on_failure state "$WORK/state.txt"
  # After a failure the program is asked to quit, and given a few seconds to do so before it is
  # killed.
  stop_program() {
    echo quit > "$WORK/cmd"
    holds_within 5 "! kill -0 $pid 2>/dev/null" || kill "$pid" 2>/dev/null || true
  }
  # The state file is replaced whole on every change: poll it for the line (a pattern).
  await() { wait_until "grep -qx \"$1\" \"\$WORK/state.txt\" 2>/dev/null" "the state never had: $1"; }
  value() { sed -n "s/^$1=//p" "$WORK/state.txt"; }
  command() { echo "$1" > "$WORK/cmd.tmp"; mv "$WORK/cmd.tmp" "$WORK/cmd"; }
  shot() { import -window root "$WORK/$1.png"; }
  # The part of a screenshot a pane covers (its inside, without the 2-pixel frame).
  crop_shot() {
    set -- "$1" "$2" $(value "pane$3" | tr , " ")
    convert "$WORK/$1.png" -crop "$(($5 - 4))x$(($6 - 4))+$((X + $3 + 2))+$((Y + $4 + 2))" +repage "$WORK/$2.png"
  }
  # Waits until the pane shows something else than in the screenshot named.
  await_change() {
    crop_shot "$1" before "$2"
    n=0
    while :; do
      n=$((n + 1)); [ $n -lt 600 ] || fail "pane $2 never changed"
      shot later; crop_shot later after "$2"
      d=$(compare -metric AE "$WORK/before.png" "$WORK/after.png" null: 2>&1 || true)
      [ "${d%% *}" != 0 ] && break
    done
  }
  # Lit meter segments of both bars (the source is stereo): green well above the panel grey,
  # "1 1" when both show some.
  lit() {
    shot meter
    for bar in 1133 1134; do
      crop_shot meter bar $bar
      convert "$WORK/bar.png" -fx "g>0.6 && r<0.4 ? 1 : 0" -format "%[fx:mean>0] " info:
    done
  }
  await_meter() {
    n=0
    until [ "$(lit)" = "$1 $1 " ]; do n=$((n + 1)); [ $n -lt 600 ] || fail "the meters never showed lit=$1 (they show $(lit))"; done
  }
  pixel() { convert "$WORK/$1.png" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }

  win=$(xwin_find --onlyvisible "^Preview test\$") || true
  [ -n "$win" ] || fail "the window did not appear"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  await "ready=1"
  await "capture=0"
  await "graph_kind=1"

  # A stereo source shows two bars side by side, apart.
  set -- $(value pane1133 | tr , " ") $(value pane1134 | tr , " ")
  [ $# = 8 ] && [ $(($1 + $3)) -lt $5 ] || fail "the meter bars are not two apart: $(value pane1133) $(value pane1134)"
  # Moving previews and the meters with the tone.
  shot first
  await_change first 1054
  await_change first 1056
  await_meter 1
  cp "$WORK/later.png" "$SHOTS/preview_capture.png"
  set -- $(value pane1149 | tr , " ")
  xdotool mousemove $((X + $1 + $3 / 2)) $((Y + $2 + $4 / 2)) click 1
  await "muted=1"
  await_meter 0
  xdotool click 1
  await "muted=0"
  await_meter 1

  # A corner drag from the top-left handle (video-window pixels 1,1 to 41,31: even margins
  # 42 and 32), then a move drag by an odd step (13, 7): the rectangle moves by 12 and 6.
  # Each step is awaited: the controller holds the margins while the drag goes on, and shows
  # them in the edits at its end. Points are pixels of the input video window.
  drag() {
    set -- $(value pane1054 | tr , " ") "$@"
    vx=$((X + $1 + 2)); vy=$((Y + $2 + 2))
    xdotool mousemove $((vx + $5)) $((vy + $6)) mousedown 1
    xdotool mousemove $((vx + $7)) $((vy + $8))
    await "crop=$9"
    xdotool mouseup 1
    await "crop_edits=$9"
  }
  drag 1 1 41 31 42,32,0,0
  await "output=278x208"
  # The output pane is narrower now: the panes were centred again.
  await "pane1056=[0-9]*,[0-9]*,282,212"
  set -- $(value pane1054 | tr , " ")
  vx=$((X + $1 + 2)); vy=$((Y + $2 + 2))
  # What is cropped away is darkened by the overlay (the bars, whose brightest is 235, at 40%
  # or less), the rest shows the bars as they are; the screen catches up in its own time.
  brightest() {
    convert "$WORK/$1.png" -crop "$4x$5+$2+$3" +repage -format "%[fx:int(255*maxima.r)] %[fx:int(255*maxima.g)] %[fx:int(255*maxima.b)]" info: |
      tr " " "\n" | sort -n | tail -n 1
  }
  n=0
  while :; do
    n=$((n + 1))
    shot overlay
    margin=$(brightest overlay $((vx + 4)) $((vy + 40)) 34 150)
    inside=$(brightest overlay $((vx + 50)) $((vy + 40)) 260 150)
    [ "$margin" -lt 110 ] && [ "$inside" -gt 200 ] && break
    [ $n -lt 600 ] || fail "overlay: brightest $margin in the cropped margin, $inside inside"
  done
  cp "$WORK/overlay.png" "$SHOTS/preview_crop.png"
  drag 150 120 137 113 30,26,12,6
  await "output=278x208"

  # The next session is encoded at the cropped size, with moving previews.
  command start
  await "running=1"
  await "start=0"
  shot session
  await_change session 1054
  await_change session 1056
  cp "$WORK/later.png" "$SHOTS/preview_session.png"
  # The session stops once its multiplexer has taken sound too: the previews can move before
  # the first audio buffer has been coded.
  await "audio_ms=[1-9][0-9]*"
  command stop
  await "stops=1"
  await "graph_kind=1"
  probe=$(ffprobe -v error -f flv -show_entries stream=codec_name,width,height -of csv=p=0 "$WORK/clip.zkt" | sort | tr "\n" " ")
  [ "$probe" = "mp3 vp6f,278,208 " ] || fail "ffprobe: $probe"

  # Zoom 200: the 644- and 560-pixel panes with the meters are wider than the panel: the bar
  # comes on with its thumb centred.
  command "zoom 200"
  await "scroll_shown=1"
  iw=$(value pane1054 | cut -d, -f3); ow=$(value pane1056 | cut -d, -f3); pw=$(value panel | cut -d, -f3)
  [ "$iw" = 644 ] && [ "$ow" = 560 ] || fail "panes at 200%: $(value pane1054) $(value pane1056)"
  total=$((iw + ow + 8 + 24 + 4)); max=$((total + 12))
  await "scroll_pos=$(((total - pw) / 2))"
  centred=$(value pane1054 | cut -d, -f1)
  set -- $(value scrollbar | tr , " ")
  [ "$1" != hidden ] || fail "no scroll bar"
  by=$((Y + $2 + $4 / 2))
  # Beside the thumb, at the left end of the track: a page (a twentieth of the range) left.
  xdotool mousemove $((X + $1 + 3)) $by click 1
  paged=$(((total - pw) / 2 - max / 20))
  await "scroll_pos=$paged"
  # The thumb taken 20 pixels in and dragged to the left end of the track: position 0, the
  # panes as far right as they go.
  # The bar is set as the platform'"'"'s: a page of pw in the range 0 .. max, the position running to
  # max - pw + 1.
  thumb=$((X + $1 + ($3 - $3 * pw / (max + 1)) * paged / (max - pw + 1) + 20))
  xdotool mousemove $thumb $by mousedown 1
  xdotool mousemove $((X + $1)) $by
  await "scroll_pos=0"
  xdotool mouseup 1
  [ "$(value pane1054 | cut -d, -f1)" = $((centred + (total - pw) / 2)) ] || fail "scrolled input pane: $(value pane1054)"
  shot zoomed
  cp "$WORK/zoomed.png" "$SHOTS/preview_zoomed.png"
  command "zoom 100"
  await "scroll_shown=0"
  await "scrollbar=hidden"

  command quit
  program_ends
'
