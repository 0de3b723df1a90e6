#!/bin/sh
# The log page as a user meets it, under a virtual X server and driven with xdotool: the
# profile names a log folder, which the page's folder label shows and where the session log is
# written; the save box cleared, no more lines go into that log, and the window closed, the
# start-up profile written at the close carries no log (level 0) and is well formed for
# xmllint, while the profile /p named is left as it was. Sessions fill the log view past its
# height; it shows its newest lines, and the mouse wheel over it brings its first lines back.
# Every wait is for an event, bounded only against hangs. Screenshots go to the folder given.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
mkdir -p "$work/logs" "$work/videos"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video></capture><encode><video><format>VP6</format><datarate>200</datarate></video></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>100</level><directory>$work/logs</directory></log></vantrel_profile>
XML
cp "$work/profile.xml" "$work/profile.given.xml"
export FAILURE_SHOT=log_page_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" \
  XDG_VIDEOS_DIR="$work/videos" VTL_GUI_TEST_STATE="$work/state.txt" HELPERS="$here/window_helpers.sh"
on_screen 400 1280x1024x24 '
  [ -n "${VTL_TRACE:-}" ] && set -x
  . "$HELPERS"
  cd "$WORK"
  "$0" /p "$WORK/profile.xml" > "$WORK/out.txt" 2>&1 &
  pid=$!
  win=$(xwin_find --onlyvisible "^Vantrel\$") || fail "the main window did not appear"
  wait_until "grep -q ^rect.tab_item.2= \"$state\"" "no window state"

  # ---- the profile'"'"'s folder on the page, and the session log written there ----
  [ "$(value log_folder)" = "$WORK/logs" ] || fail "the folder label shows \"$(value log_folder)\", not $WORK/logs"
  [ "$(value check.log_save)" = "1 1" ] || fail "the save box is not checked and enabled: $(value check.log_save)"
  [ "$(value log_level)" = 1 ] || fail "the controller'"'"'s log level is $(value log_level), not 1"
  wait_until "ls \"$WORK\"/logs/vtl_session_*.log > /dev/null 2>&1" "no session log in the profile'"'"'s folder"
  log=$(ls "$WORK"/logs/vtl_session_*.log)
  [ "$(echo "$log" | wc -l)" = 1 ] || fail "more than one session log: $log"
  [ -z "$(ls "$WORK/videos")" ] || fail "a log went to My Videos: $(ls "$WORK/videos")"
  click_place tab_item.2
  wait_until "[ \"\$(value visible.log_save)\" = 1 ]" "the log page is not shown"
  window_frame "$win" "$SHOTS/log_page_folder.png"

  # ---- the log view scrolled back: sessions fill it past its height, it shows its newest
  # lines, and the wheel over it brings its first lines back ----
  # A band across the view'"'"'s first two lines (the view starts about 9 pixels into the page),
  # clear of its scroll bar, from a screenshot of the window.
  set -- $(value rect.log_page)
  [ $# = 4 ] || fail "the window did not say where the log page is"
  page_x=$1 page_y=$2
  band() { window_frame "$win" "$WORK/frame.png"; convert "$WORK/frame.png" -crop "300x26+$((page_x + 15))+$((page_y + 12))" +repage "$1"; }
  same_band() { band "$WORK/band.png"; [ "$(compare -metric AE "$WORK/first.png" "$WORK/band.png" null: 2>&1 || true)" = 0 ]; }
  lines() { wc -l < "$state.log"; }
  wait_until "[ \$(lines) -ge 2 ]" "the log view shows fewer than two lines"
  [ $(lines) -lt 20 ] || fail "the log view is full before any session: $(lines) lines"
  window_shot "$win" "$WORK/settled.png"
  band "$WORK/first.png"
  n=0
  while [ $(lines) -lt 60 ]; do
    n=$((n + 1))
    [ $n -le 12 ] || fail "twelve sessions left only $(lines) lines in the log view"
    click_place start
    wait_until "[ \"\$(value running)\" = 1 ]" "Start did not start session $n"
    click_place stop
    wait_until "[ \"\$(value running)\" = 0 ] && [ \$(grep -c \"Session Stopped\" \"$state.log\") -ge $n ]" \
      "Stop did not end session $n"
    mv "$WORK/clip.zkt" "$WORK/clip.$n.zkt"
  done
  # A session shows the options page: back to the log.
  click_place tab_item.2
  wait_until "[ \"\$(value visible.log_save)\" = 1 ]" "the log page is not shown again"
  wait_until "! same_band" "the full log view does not show its newest lines"
  window_frame "$win" "$SHOTS/log_page_newest.png"
  xdotool mousemove --window "$win" $((page_x + 200)) $((page_y + 150))
  notches=$(($(lines) / 3 + 2))
  while [ $notches -gt 0 ]; do xdotool click 4; notches=$((notches - 1)); done
  wait_until same_band "the wheel did not bring the log view'"'"'s first lines back"
  window_frame "$win" "$SHOTS/log_page_scrolled_back.png"

  # ---- the box cleared: level 0, the open log takes no more lines ----
  click_place log_save
  wait_until "[ \"\$(value check.log_save)\" = \"0 1\" ]" "the save box was not cleared ($(value check.log_save))"
  [ "$(value log_level)" = 0 ] || fail "the controller'"'"'s log level is $(value log_level) with the box cleared"
  [ "$(value check.log_browse | cut -d " " -f 2)" = 0 ] || fail "Browse stays enabled with the box cleared"
  window_frame "$win" "$SHOTS/log_page_cleared.png"
  close_window

  # ---- the start-up profile written at the close: no log, and nothing more in the file; the
  # profile /p named is the operator'"'"'s and stays as it was ----
  cmp -s "$WORK/profile.xml" "$WORK/profile.given.xml" || fail "the profile /p named was rewritten: $(cat "$WORK/profile.xml")"
  saved="${XDG_CONFIG_HOME:-$HOME/.config}/Morvane/Vantrel 2.5/startup.xml"
  xmllint --noout "$saved" || fail "the saved profile is not well formed"
  logs=$(xmllint --xpath "count(/vantrel_profile/log)" "$saved")
  [ "$logs" = 0 ] || fail "the saved profile still logs: $(cat "$saved")"
  [ "$(xmllint --xpath "string(/vantrel_profile/output/file/path)" "$saved")" = "$WORK/clip.zkt" ] ||
    fail "the saved profile lost its output: $(cat "$saved")"
  if tr -d "\r" < "$log" | grep -q "Closing Application"; then fail "the log took lines after the box was cleared"; fi
  [ "$(ls "$WORK"/logs/vtl_session_*.log)" = "$log" ] || fail "another log was started: $(ls "$WORK/logs")"
' "$program"
