#!/bin/sh
# The windowed program's start under a virtual X server, driven with xdotool: a /l path in a
# folder that does not exist is reported in the program's own message box (its dark body, not
# the platform's box), the preset list starts on the second shipped preset, and on the log
# page the encoding statistics panel shows its column captions whole ("Frame Rate", not
# "Frame"). Every wait is for an event, bounded only against hangs. Screenshots go to the
# folder given.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>800</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export FAILURE_SHOT=start_reports_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" \
  VTL_GUI_TEST_STATE="$work/state.txt" HELPERS="$here/window_helpers.sh"
on_screen 400 1280x1024x24 '
  [ -n "${VTL_TRACE:-}" ] && set -x
  . "$HELPERS"
  cd "$WORK"
  "$0" /p "$WORK/profile.xml" /l "$WORK/no/such/folder/session.log" > "$WORK/out.txt" 2>&1 &
  pid=$!

  # ---- the invalid /l path, in the program'"'"'s own box ----
  box=$(popup "Invalid path or file name")
  window_shot "$box" "$SHOTS/start_invalid_log_path.png"
  # The box body is 0x575757 around its text; the platform'"'"'s box is light. Probed a little in
  # from the lower left corner, below the text and beside the button.
  eval "$(xdotool getwindowgeometry --shell "$box")"
  body=$(convert "$SHOTS/start_invalid_log_path.png" -format "%[fx:int(255*p{30,$((HEIGHT - 40))}.r)] %[fx:int(255*p{30,$((HEIGHT - 40))}.g)] %[fx:int(255*p{30,$((HEIGHT - 40))}.b)]" info:)
  for c in $body; do
    [ "$c" -ge 80 ] && [ "$c" -le 94 ] || fail "the invalid log path box is not the program'"'"'s (body $body, not 87 87 87)"
  done
  keys_to "$box" Return
  gone "Invalid path or file name"
  # The controller cannot open that log either, and says so in the same kind of box.
  report=$(popup "Problem writing log file")
  keys_to "$report" Return

  win=$(xwin_find --onlyvisible "^Vantrel\$") || fail "the main window did not appear"
  wait_until "[ -s \"$map\" ] && grep -q ^rect.tab_item.2= \"$state\"" "the window and the page show nothing"

  # ---- the preset list starts on the second preset, not applied ----
  wait_until "[ \"\$(selection_of 1096)\" = 1 ]" "the preset list does not start on its second preset (selection $(selection_of 1096))"
  wait_text 1005 "320x240"

  # ---- the statistics panel'"'"'s captions ----
  click_place tab_item.2
  panel="$state.statistics256"
  wait_until "[ \"\$(cut -d \" \" -f 5 \"$panel\" 2>/dev/null)\" = 1 ]" "the encoding statistics panel is not shown"
  set -- $(cat "$panel")
  px=$1 py=$2 pw=$3 ph=$4
  # The caption row (the top eighth of the panel), right half ("Bit Rate", "Drops", "Frame
  # Rate"): its light columns, as runs of text. Letters stand a column or two apart, the words
  # of a caption a few more, two captions far more. The panel is shown before it is drawn: the
  # screenshot of its place is taken again until its captions show.
  band=$((ph / 8))
  panel_captions() {
    window_shot "$win" "$WORK/window.png" "${pw}x${ph}+${px}+${py}"
    convert "$WORK/window.png" -crop "${pw}x${ph}+${px}+${py}" +repage "$SHOTS/statistics_panel.png"
    convert "$SHOTS/statistics_panel.png" -crop "$((pw / 2))x${band}+$((pw / 2))+0" +repage -colorspace gray \
      -threshold 50% -scale "$((pw / 2))x1!" -threshold 1% -depth 8 gray:"$WORK/columns.raw"
    "$PYTHON" -c "
import sys
cols = list(open(sys.argv[1], \"rb\").read())
runs, start = [], None
for x, v in enumerate(cols + [0]):
    if v and start is None: start = x
    if not v and start is not None: runs.append([start, x]); start = None
def group(items, gap):
    out = []
    for r in items:
        if out and r[0] - out[-1][-1][1] <= gap: out[-1].append(r)
        else: out.append([r])
    return out
words = [[w[0][0], w[-1][1]] for w in group(runs, 3)]
print(\" \".join(str(len(c)) for c in group(words, 9)))
" "$WORK/columns.raw"
  }
  # At least three captions, the last of two words.
  captions_whole() {
    captions=$(panel_captions)
    [ "$(echo "$captions" | wc -w)" -ge 3 ] && [ "$(echo "$captions" | awk "{ print \$NF }")" = 2 ]
  }
  captions=
  wait_until captions_whole || fail "the captions are not all there or the last is not whole (words per caption: $captions)"
  echo "words per caption: $captions"
  cp "$SHOTS/statistics_panel.png" "$SHOTS/statistics_panel_checked.png"
  close_window
' "$program"
echo "start reports test passed"
