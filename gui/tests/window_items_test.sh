#!/bin/sh
# The windowed program's start and the pieces of its page a user meets first, under a virtual X
# server: the splash shows its picture before the main window and goes by itself; the line
# between the menu bar and the client area is the window's background, also while a dialog is
# active and after it; the preset
# list holds the presets of the presets.xml shipped beside the program, and choosing one sets
# the page's lists; the metadata editor's Add and Remove buttons show their glyph and their whole
# caption side by side. Screenshots are probed by pixel. Every wait is for an event, bounded
# only against hangs.
#
# Arguments: the program (beside its shipped files), the window manager's close request sender,
# the screenshot folder.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
presets="$(dirname "$program")/presets.xml"
[ -r "$presets" ] || { echo "FAIL: no presets.xml beside $program"; exit 1; }
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>400</datarate></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
# The shipped presets' names, in file order, as the list shows them.
names=$(sed -n 's:.*<name>\(.*\)</name>.*:\1:p' "$presets" | paste -sd '|')
[ -n "$names" ] || { echo "FAIL: presets.xml names no preset"; exit 1; }
export FAILURE_SHOT=window_items_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" \
       VTL_GUI_TEST_STATE="$work/state.txt" NAMES="$names"
export HELPERS="$here/window_helpers.sh"
on_screen 500 1280x1024x24 '
  . "$HELPERS"
  cd "$WORK"
  # ---- the splash: its picture first, then the main window once it has gone ----
  # The plate behind the version text, in the splash'"'"'s own coordinates (as the look'"'"'s test
  # probes it); the window is moved to the middle of the screen once its picture is composed.
  # The splash goes two seconds after it shows, which a busy machine may spend finding it:
  # caught with the program held still (catch_splash), started again when it went unseen.
  splash_plate() {
    import -window root -crop "$splash_geometry" +repage "$WORK/splash.png"
    seen=$(convert "$WORK/splash.png" -format "%[fx:int(255*p{150,112}.r+0.5)] %[fx:int(255*p{150,112}.g+0.5)] %[fx:int(255*p{150,112}.b+0.5)]" info:)
    [ "$seen" = "240 240 240" ] || return 1
    xwin_absent --onlyvisible "^Vantrel\$" || fail "the main window came before the splash had gone"
  }
  start_program() { "$0" /p "$WORK/profile.xml" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 & pid=$!; }
  seen=""
  catch_splash start_program splash_plate "the splash picture does not show (at 150,112: \$seen)"
  cp "$WORK/splash.png" "$SHOTS/splash_at_start.png"
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear after the splash"
  xwin_absent --onlyvisible "^Vantrel Starting\$" || fail "the splash is still shown beside the main window"
  wait_until "[ -s \"$map\" ] && [ -s \"$state\" ]" "the window and the page show nothing"

  # ---- the frame line: the row between the menu bar and the client area is the window'"'"'s
  # background across the client'"'"'s width (the window system'"'"'s light line is drawn over),
  # after the first paint, while a dialog of the window is active and after it has gone ----
  wait_until "[ -n \"\$(value rect.client)\" ] && [ -n \"\$(value rect.menu_bar.1)\" ]" "no client area or menu"
  # The colours of that row, each with its pixel count ("45,45,45 1024" when all are the background).
  frame_line() {
    window_frame "$win" "$WORK/frame.png"
    set -- $(value rect.client)
    convert "$WORK/frame.png" -crop "${3}x1+$1+$(($2 - 1))" +repage -depth 8 -format %c histogram:info:- |
      sed -n "s/^ *\([0-9]*\): (\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\2,\3,\4 \1/p" | tr "\n" " "
  }
  line_is_background() {
    width=$(set -- $(value rect.client); echo "$3")
    wait_until "[ \"\$(frame_line)\" = \"45,45,45 $width \" ]" || fail "$1: the frame line shows $(frame_line)"
  }
  line_is_background "at the start"
  window_frame "$win" "$SHOTS/main_window_frame_line.png"
  set -- $(value rect.menu_bar.1)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  wait_until "[ \"\$(value menu.open)\" = 1 ] && [ -n \"\$(value menu.item.57664)\" ]" "the Help menu did not open"
  set -- $(value menu.item.57664)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  about=$(xwin_find --onlyvisible "^About Vantrel\$") || true
  [ -n "$about" ] || fail "Help, About did not show the about box"
  line_is_background "behind the about box"
  import -window root "$SHOTS/main_window_frame_line_inactive.png"
  xdotool mousemove --window "$about" 20 20 click 1
  gone "About Vantrel"
  line_is_background "after the about box"

  # ---- the preset list: the shipped presets, and one of them applied ----
  wait_until "awk \"\\\$1 == \\\"list\\\" && \\\$2 == 1096\" \"$map\" | grep -q \"[|]\"" "the preset list is empty"
  shown=$(awk "\$1 == \"list\" && \$2 == 1096 { sub(/^list [0-9]+ -?[0-9]+ /, \"\"); print; exit }" "$map")
  [ "$shown" = "$NAMES" ] || fail "the preset list shows \"$shown\", not the shipped \"$NAMES\""
  choose 1096 "VP6 High Quality"
  wait_text 1005 "640x480"
  wait_text 1047 "1000"
  window_frame "$win" "$SHOTS/preset_applied.png"

  # ---- the metadata editor: Remove shows its glyph and its caption beside it ----
  choose 1017 "Metadata"
  wait_until "[ -n \"\$(field 1145 2)\" ]" "the metadata editor is not shown"
  x=$(field 1145 2); y=$(field 1145 3); w=$(field 1145 4); h=$(field 1145 5)
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # Light pixels (the caption and the glyph are drawn in the light text colour on the dark
  # plate): the glyph in the left 18 pixels, the caption right of it, counted per column.
  light_columns() {
    convert "$WORK/remove.png" +repage -crop "$3x$h+$1+0" +repage -threshold 60% -scale "$3x1!" -threshold 1% \
      -format "%[fx:int(mean*w+0.5)]" info:
  }
  ok=0
  for attempt in $(seq 1 200); do
    import -window root -crop "${w}x${h}+$((X + x))+$((Y + y))" "$WORK/remove.png"
    glyph=$(light_columns 4 0 14)
    caption=$(light_columns 18 0 $((w - 22)))
    if [ "$glyph" -ge 8 ] && [ "$caption" -ge 25 ]; then ok=1; break; fi
  done
  cp "$WORK/remove.png" "$SHOTS/metadata_remove_button.png"
  [ $ok = 1 ] || fail "Remove shows $glyph light columns of glyph and $caption of caption"
  # Between the glyph and the caption there is room: the glyph does not run into the text.
  gap=$(light_columns 16 0 2)
  [ "$gap" -eq 0 ] || fail "the glyph and the caption touch"
  window_frame "$win" "$SHOTS/metadata_editor.png"

  close_window
' "$program"
echo "window items test passed"
