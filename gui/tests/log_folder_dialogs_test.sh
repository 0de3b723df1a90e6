#!/bin/sh
# The log page's folder choice and the small dialogs of the main window, under a virtual X
# server, driven with the mouse and the keyboard as a person would:
# - Browse on the log page opens the folder picker under its title; a new folder chosen shows
#   on the page and the log goes on in a new file there; the same folder again starts no file;
#   a folder where no file can be made (/proc) brings the program's own message box, after
#   which the page shows the folder before and Browse has the focus;
# - the advanced encoder settings, opened from the page: both rules under the caption show
#   across the dialog (nothing the dialog holds paints over them), and Escape closes it; the
#   auto-adjust settings show their list's label whole and their rules, lower, across the dialog;
# - the about box's Credits button opens the credits over it; Escape closes them, a click the
#   about box.
# Screenshots are probed by pixel and kept in the folder given. Every wait is for an event,
# bounded only against hangs.
#
# Arguments: the program, the window manager's close request sender, the screenshot folder.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
mkdir -p "$work/logs" "$work/logs2" "$work/home/.local/share"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video></capture><encode><video><format>VP6</format><datarate>200</datarate></video></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>100</level><directory>$work/logs</directory></log></vantrel_profile>
XML
export FAILURE_SHOT=log_folder_dialogs_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" \
  VTL_GUI_TEST_STATE="$work/state.txt" HELPERS="$here/window_helpers.sh"
on_screen 500 1280x1024x24 '
  [ -n "${VTL_TRACE:-}" ] && set -x
  . "$HELPERS"
  cd "$WORK"
  "$0" /p "$WORK/profile.xml" > "$WORK/out.txt" 2>&1 &
  pid=$!
  win=$(xwin_find --onlyvisible "^Vantrel\$") || fail "the main window did not appear"
  wait_until "grep -q ^rect.tab_item.2= \"$state\" && [ -n \"\$(value rect.log_browse)\" ]" "no window state"
  logs_in() { ls "$1" | grep -c "^vtl_session_.*\\.log\$" || true; }
  wait_until "[ \$(logs_in \"$WORK/logs\") = 1 ]" "no session log in the profile'"'"'s folder"

  # ---- the folder picker from Browse: a path typed into it and taken with Enter ----
  click_place tab_item.2
  wait_until "[ \"\$(value visible.log_browse)\" = 1 ]" "the log page is not shown"
  browse_to() {
    click_place log_browse
    picker=$(popup "Select a directory for encoding log files.")
    # Typed into once it has drawn itself: keys that come before it is ready may be lost.
    window_shot "$picker" "$WORK/picker.png"
    xdotool windowfocus --sync "$picker"
    xdotool type --delay 20 "$1"
    xdotool key Return
    wait_until "XWIN_TIMEOUT=5 xwin_absent --onlyvisible \"^Select a directory\"" "the folder picker stayed"
  }
  browse_to "$WORK/logs2"
  wait_until "[ \"\$(value log_folder)\" = \"$WORK/logs2\" ]" "the page shows \"$(value log_folder)\", not the folder chosen"
  wait_until "[ \$(logs_in \"$WORK/logs2\") = 1 ]" "no session log in the folder chosen"
  window_frame "$win" "$SHOTS/log_folder_chosen.png"

  # The same folder again starts no file. The next choice can only begin once this one has been
  # handled (the picker is modal), so what it leaves is read after that.
  browse_to "$WORK/logs2"
  # A folder where no file can be made: the program'"'"'s box, the folder before, Browse focused.
  browse_to /proc
  box=$(popup "Problem writing log file")
  window_shot "$box" "$SHOTS/log_folder_refused.png"
  [ "$(convert "$SHOTS/log_folder_refused.png" -format "%[fx:int(255*p{190,200}.r+0.5)]" info:)" = 87 ] ||
    fail "the refusal is not in the program'"'"'s own box"
  keys_to "$box" Return
  gone "Problem writing log file"
  wait_until "[ \"\$(value log_folder)\" = \"$WORK/logs2\" ] && [ \"\$(value focus)\" = 1147 ]" \
    "after the refusal the page shows \"$(value log_folder)\" and the focus is on $(value focus)"
  [ $(logs_in "$WORK/logs2") = 1 ] || fail "choosing the same folder again started another file: $(ls "$WORK/logs2")"
  [ $(logs_in "$WORK/logs") = 1 ] || fail "the first folder has $(ls "$WORK/logs")"
  grep -q "cannot be written" "$state.log" || fail "the log page does not say the file could not be made"

  # ---- the advanced encoder settings: the caption'"'"'s two rules whole, Escape closes ----
  click_place tab_item.1
  wait_until "[ \"\$(value visible.settings_page)\" = 1 ] && enabled 1010" "the settings page is not shown"
  click_id 1010
  advanced=$(popup "Advanced Encoder Settings")
  # A rule of a screenshot as "grey count" pairs over the width it is drawn (x 4 to the width
  # less 5).
  rule() {
    convert "$1" -crop "$((WIDTH - 9))x1+4+$2" +repage -depth 8 -format %c histogram:info:- |
      sed -n "s/^ *\([0-9]*\): (\([0-9]*\),.*/\2 \1/p" | tr "\n" " "
  }
  # rules_whole WINDOW SHOT Y: the dark rule at Y and the lighter one under it span the window.
  rules_whole() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    window_frame "$1" "$2"
    upper=$(rule "$2" $3) lower=$(rule "$2" $(($3 + 1)))
    [ "$upper" = "34 $((WIDTH - 9)) " ] && [ "$lower" = "74 $((WIDTH - 9)) " ]
  }
  upper="" lower=""
  wait_until "rules_whole $advanced \"\$WORK/advanced.png\" 25" ||
    fail "the caption rules are not whole: at 25 \"$upper\", at 26 \"$lower\""
  cp "$WORK/advanced.png" "$SHOTS/advanced_settings.png"
  keys_to "$advanced" Escape
  gone "Advanced Encoder Settings"

  # ---- the auto-adjust settings: the list'"'"'s label whole on its line ----
  click_id 1222
  wait_until "checked 1222 && enabled 1223" "Auto adjust did not switch on"
  click_id 1223
  adjust=$(popup "AutoAdjust Settings")
  # The label'"'"'s light columns left of the list, as words: letters stand a column or two apart,
  # words a few more.
  label_words() {
    window_frame "$adjust" "$WORK/adjust.png"
    convert "$WORK/adjust.png" -crop 130x30+4+32 +repage -colorspace gray -threshold 50% -scale "130x1!" \
      -threshold 1% -depth 8 gray:"$WORK/columns.raw"
    "$PYTHON" -c "
import sys
cols = list(open(sys.argv[1], \"rb\").read())
words, last = 0, None
for x, v in enumerate(cols):
    if v:
        if last is None or x - last > 3: words += 1
        last = x
print(words)
" "$WORK/columns.raw"
  }
  words=0
  wait_until "words=\$(label_words); [ \$words = 3 ]" || fail "the buffer list'"'"'s label shows $words words, not its three"
  # Its rules stand lower than the other forms'"'"', under a taller caption band.
  wait_until "rules_whole $adjust \"\$WORK/adjust_rules.png\" 30" ||
    fail "the auto-adjust rules are not whole at 30 and 31: \"$upper\", \"$lower\""
  cp "$WORK/adjust.png" "$SHOTS/auto_adjust_settings.png"
  keys_to "$adjust" Escape
  gone "AutoAdjust Settings"

  # ---- the credits from the about box ----
  set -- $(value rect.menu_bar.1)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  wait_until "[ \"\$(value menu.open)\" = 1 ] && [ -n \"\$(value menu.item.57664)\" ]" "the Help menu did not open"
  set -- $(value menu.item.57664)
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
  about=$(popup "About Vantrel")
  # The Credits button, on the picture'"'"'s right.
  xdotool mousemove --window "$about" 516 113 click 1
  credits=$(popup "Credits")
  # Its text, light on the dark field, fills lines.
  text_shown() {
    window_frame "$credits" "$WORK/credits.png"
    light=$(convert "$WORK/credits.png" -crop 200x60+20+40 +repage -colorspace Gray -threshold 60% \
      -format "%[fx:int(mean*w*h+0.5)]" info:)
    [ "$light" -ge 100 ]
  }
  light=0
  wait_until text_shown || fail "the credits show no text ($light light pixels)"
  cp "$WORK/credits.png" "$SHOTS/credits.png"
  keys_to "$credits" Escape
  gone "Credits"
  xdotool search --onlyvisible --name "^About Vantrel\$" > /dev/null || fail "Escape in the credits closed the about box"
  xdotool mousemove --window "$about" 300 150 click 1
  gone "About Vantrel"

  close_window
' "$program"
echo "log folder and dialogs test passed"
