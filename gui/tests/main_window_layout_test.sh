#!/bin/sh
# The main window on a virtual X server, used with the mouse and the keyboard:
#  - its layout at the start size, at a larger size and at the smallest one (a resize below it is
#    refused): no control covers another (nor the tabs), every control lies inside the client
#    area below the menu bar, and one page shows; screenshots of each;
#  - the tabs switched with the mouse and with the arrow keys (settings and log page);
#  - the menu opened with the mouse: File Save writes a profile xmllint accepts (".xml" added),
#    File Open of a broken file reports it and leaves every setting of the page as it was, File
#    Open of the saved profile logs it, File Exit ends the program.
# Places come from the file VTL_GUI_TEST_STATE names (the window's controls, the menu) and the
# page's map beside it; every wait is for an event, bounded only against hangs.
#
# Arguments: the program, the screenshot folder.
set -eu
program=$(readlink -f "$1")
shots=$2
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
# The profile is the start-up one: the file pickers start in its folder, so only names are typed.
profiles="$work/config/Morvane/Vantrel 2.5"
mkdir -p "$shots" "$work/home" "$profiles"

cat > "$profiles/startup.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>400</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
# A profile cut off in the middle.
printf '<vantrel_profile><capture><video><device>Test Pattern' > "$profiles/broken.xml"

export WORK="$work" PROFILES="$profiles" SHOTS="$shots" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  VTL_GUI_TEST_STATE="$work/state.txt" FAILURE_SHOT=main_window_layout_failure HELPERS="$here/window_helpers.sh"
on_screen 500 1600x1200x24 '
  . "$HELPERS"
  # Opens the File menu and picks an item (by command) of the drop-down, a window of its own
  # below the bar (its place is given from the main window'"'"'s corner too).
  menu_pick() {
    click_place menu_bar.0
    wait_until "[ \"\$(value menu.open)\" = 1 ] && [ -n \"\$(value menu.item.$1)\" ]" "the File menu did not open"
    set -- $(value "menu.item.$1")
    [ "$5" = 1 ] || fail "menu item greyed"
    xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
    wait_until "[ \"\$(value menu.open)\" = 0 ]" "the drop-down stayed open"
  }
  # Answers the file picker (which starts in the profiles'"'"' folder) with a name typed into it;
  # the caller waits for what the choice does.
  choose_file() {
    picker=$(xwin_find --onlyvisible "^$1\$") || fail "no \"$1\" file picker"
    xdotool windowfocus --sync "$picker"
    xdotool type --delay 20 "$2"
    xdotool key Return
  }
  # The layout probe: visible controls inside the client area; none covers another (the pages
  # lie on the tab, the indicator and the preview boxes on its upper edge beside its tabs).
  check_layout() {
    "$PYTHON" - "$state" "$1" <<PY || fail "layout at $1"
import sys
values = dict(l.rstrip("\n").split("=", 1) for l in open(sys.argv[1]) if "=" in l)
def rect(name):
    l, t, w, h = map(int, values["rect." + name].split())
    return (l, t, l + w, t + h)
def shown(name):
    return values.get("visible." + name) == "1"
def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]
client = rect("client")
names = ["start", "stop", "status_icon", "status_text", "start_stop", "preview_input", "preview_output",
         "preview_audio", "tab", "settings_page", "log_page", "preview_panel"]
shown_names = [n for n in names if shown(n)]
on_tab = {"settings_page", "log_page", "start_stop", "preview_input", "preview_output", "preview_audio"}
problems = []
# The tab is centred, not clamped: when the client area is narrower than the tab (the
# smallest window), what lines up with it may stick out at the sides by that much.
slack = max(0, (rect("tab")[2] - rect("tab")[0]) - (client[2] - client[0]))
for n in shown_names:
    r = rect(n)
    if r[2] <= r[0] or r[3] <= r[1]:
        problems.append("%s is empty %s" % (n, r))
    if r[0] < client[0] - slack or r[1] < client[1] or r[2] > client[2] + slack or r[3] > client[3]:
        problems.append("%s %s lies outside the client area %s" % (n, r, client))
for i, a in enumerate(shown_names):
    for b in shown_names[i + 1:]:
        if "tab" in (a, b) and ({a, b} - {"tab"}) <= on_tab:
            continue
        if overlap(rect(a), rect(b)):
            problems.append("%s %s covers %s %s" % (a, rect(a), b, rect(b)))
tabs = [rect("tab_item.%d" % i) for i in range(3)]
for n in ("start_stop", "preview_input", "preview_output", "preview_audio"):
    if shown(n) and any(overlap(rect(n), t) for t in tabs):
        problems.append("%s covers a tab" % n)
pages = [n for n in ("settings_page", "log_page") if shown(n)]
want = {"1": ["settings_page"], "2": ["log_page"]}.get(values.get("tab.current"), [])
if pages != want:
    problems.append("pages shown %s with tab %s" % (pages, values.get("tab.current")))
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
PY
    window_frame "$win" "$SHOTS/main_window_$1.png"
  }
  geometry() { xdotool getwindowgeometry "$win" | sed -n "s/.*Geometry: //p"; }
  client_size() { set -- $(value rect.client); echo "${3:-0}x${4:-0}"; }

  cd "$WORK"
  "$0" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 &
  pid=$!
  win=$(xwin_find --onlyvisible "^Vantrel\$") || fail "the main window did not appear"
  wait_until "[ -n \"\$(value rect.menu_bar.0)\" ] && [ \"\$(value tab.current)\" = 1 ]" "no window state"
  bar_height=$(set -- $(value rect.client); echo "$2")
  [ "$bar_height" -gt 0 ] || fail "the client area does not start below the menu bar"

  # Sizes: the start size, a larger one, and one below the smallest, which is refused.
  wait_until "[ \"\$(geometry)\" = 1024x768 ] && [ \"\$(client_size)\" = 1024x$((768 - bar_height)) ]" "start size"
  check_layout 1024x768
  xdotool windowsize "$win" 1400 1000
  wait_until "[ \"\$(client_size)\" = 1400x$((1000 - bar_height)) ]" "the window did not take 1400x1000"
  check_layout 1400x1000
  xdotool windowsize "$win" 700 450
  wait_until "[ \"\$(geometry)\" = 1000x600 ] && [ \"\$(client_size)\" = 1000x$((600 - bar_height)) ]" \
    "a size below 1000x600 was not refused (the window is $(geometry))"
  check_layout minimum_1000x600

  # Tabs by the mouse, then by the keyboard (the tab has the focus after the click).
  click_place tab_item.2
  wait_until "[ \"\$(value tab.current)\" = 2 ] && [ \"\$(value visible.log_page)\" = 1 ]" "the log tab did not open"
  check_layout log_page
  xdotool windowfocus --sync "$win" key Left
  wait_until "[ \"\$(value tab.current)\" = 1 ] && [ \"\$(value visible.settings_page)\" = 1 ]" "Left did not go back"
  xdotool key Right
  wait_until "[ \"\$(value tab.current)\" = 2 ] && [ \"\$(value visible.log_page)\" = 1 ]" "Right did not go on"
  click_place tab_item.1
  wait_until "[ \"\$(value tab.current)\" = 1 ] && [ \"\$(value visible.settings_page)\" = 1 ]" "the settings tab did not open"

  # The menu, with its drop-down on the screenshot.
  click_place menu_bar.0
  wait_until "[ \"\$(value menu.open)\" = 1 ]" "the File menu did not open"
  import -window root -crop 400x200+0+0 "$SHOTS/main_window_file_menu.png"
  xdotool key Escape
  wait_until "[ \"\$(value menu.open)\" = 0 ]" "Escape left the menu open"

  # File Save: the name without its extension gets ".xml"; the file is well-formed XML with the
  # page'"'"'s settings.
  menu_pick 57603
  choose_file "Save As" window_profile
  saved="$PROFILES/window_profile.xml"
  wait_until "[ -s \"\$saved\" ]" "File Save wrote no profile"
  xmllint --noout "$saved" || fail "the saved profile is not well-formed"
  grep -q "Test Pattern Camera" "$saved" || fail "the saved profile misses the video device"
  [ ! -e "$saved.xml" ] || fail "the extension was added twice"
  import -window root "$SHOTS/main_window_after_save.png"

  # File Open of a broken file: reported, and the page keeps every setting.
  cp "$state.page" "$WORK/page_before"
  menu_pick 57601
  choose_file "Open" broken.xml
  # The picker closes once the window has taken the Return, which can lag the key under load.
  wait_until "XWIN_TIMEOUT=5 xwin_absent --onlyvisible \"^Open\\\$\"" "the file picker stayed"
  box=$(xwin_find --onlyvisible "^Invalid Profile\$") || fail "the broken profile was not reported"
  # Return answers it once the box has its button focused (a slow build may take the first key
  # before that): the key is given again while the box is still up.
  n=0
  until XWIN_TIMEOUT=5 xwin_absent --onlyvisible "^Invalid Profile\$"; do
    n=$((n + 1))
    [ $n -le 240 ] || fail "the report stayed"
    xdotool windowfocus "$box" key Return 2>/dev/null || true
    sleep 0.5
  done
  # The menu opens once the open has finished (the window handles one thing at a time).
  click_place menu_bar.0
  wait_until "[ \"\$(value menu.open)\" = 1 ]" "the File menu did not open after File Open"
  xdotool key Escape
  wait_until "[ \"\$(value menu.open)\" = 0 ]" "Escape left the menu open"
  cmp -s "$WORK/page_before" "$state.page" || {
    diff "$WORK/page_before" "$state.page" || true
    fail "a broken profile changed the settings"
  }
  ! grep -q "Profile loaded" "$state.log" || fail "a broken profile was logged as loaded"

  # File Open of the saved profile: loaded and logged.
  menu_pick 57601
  choose_file "Open" window_profile.xml
  wait_until "grep -qF \"Profile loaded : \$saved\" \"$state.log\"" "the loaded profile was not logged"

  # File Exit: no session runs, so nothing is asked and the program ends.
  menu_pick 32773
  wait "$pid" || fail "the program ended with an error after File Exit"
  pid=
' "$program"
