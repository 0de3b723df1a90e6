# The main window and its settings page driven from outside, for the screen tests (sourced inside
# their X session). The main window writes its state to $VTL_GUI_TEST_STATE ("name=value"
# lines), its log page's text beside it (+ ".log") and the page its controls' places, state and
# texts (+ ".page"): the helpers find what to click there and wait for what the window and the
# page show. The program runs in $WORK; a failure's screenshot goes to $SHOTS/$FAILURE_SHOT.png
# and the failure shows what the window, its log page and the page showed, what a scripted
# server said and the program's output. Every wait polls for an event, bounded only against
# hangs.

state=$VTL_GUI_TEST_STATE
map="$state.page"
show_on_failure window "$state"
show_on_failure "log page" "$state.log"
show_on_failure page "$map"
show_on_failure server "$WORK/server.txt"
show_on_failure "program output" "$WORK/out.txt"

# Starts the program ($1) on the profile and waits for its main window ($win) and the page.
start_program() {
  cd "$WORK"
  "$1" /p "$WORK/profile.xml" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 &
  pid=$!
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear"
  wait_until "[ -s \"$map\" ] && [ -s \"$state\" ]" "the window and the page show nothing"
}

field() { awk -v id="$1" -v n="$2" "\$1 == id { print \$n; exit }" "$map" 2>/dev/null; }
text_of() { awk -v id="$1" "\$1 == id { for (i = 8; i <= NF; ++i) printf \"%s%s\", (i > 8 ? \" \" : \"\"), \$i; exit }" "$map" 2>/dev/null; }
enabled() { [ "$(field "$1" 6)" = 1 ]; }
checked() { [ "$(field "$1" 7)" = 1 ]; }
# The position of an item in a list ("list id selection a|b|c"), or -1.
selection_of() { awk -v id="$1" "\$1 == \"list\" && \$2 == id { print \$3; exit }" "$map"; }
index_of() {
  awk -v id="$1" -v want="$2" "\$1 == \"list\" && \$2 == id {
    line = \$0; sub(/^list [0-9]+ -?[0-9]+ /, \"\", line); n = split(line, items, \"|\");
    for (i = 1; i <= n; ++i) if (items[i] == want) { print i - 1; exit } print -1; exit }" "$map"
}
# The page's map can lag what the window shows: right after a session ends, a control seen on
# screen can be missing from the map for a second or two under load. Wait for it to be listed.
click_id() {
  wait_until "[ -n \"\$(field $1 2)\" ]" "control $1 is not shown"
  x=$(( $(field "$1" 2) + $(field "$1" 4) / 2 )); y=$(( $(field "$1" 3) + $(field "$1" 5) / 2 ))
  xdotool mousemove --window "$win" "$x" "$y" click 1
}
# Keys and text go to the window that has the focus, given it first.
keys_to() { w=$1; shift; xdotool windowfocus --sync "$w" key "$@"; }
type_to() { xdotool windowfocus --sync "$1" type "$2"; }
key() { keys_to "$win" "$@"; }
wait_text() { wait_until "[ \"\$(text_of $1)\" = \"$2\" ]" "control $1 does not show \"$2\" (shows \"$(text_of "$1")\")"; }
# Opens the list, moves to the item with the arrow keys (each step awaited) and closes it.
choose() {
  target=$(index_of "$1" "$2")
  [ "$target" -ge 0 ] || fail "list $1 has no item \"$2\""
  click_id "$1"
  missed=0
  while :; do
    current=$(selection_of "$1")
    [ "$current" = "$target" ] && break
    if [ "$current" -lt "$target" ]; then key Down; step=$((current + 1)); else key Up; step=$((current - 1)); fi
    # A click that lands while the window is still coming back from a dialog it just closed
    # opens no list, and the keys after it reach none: the list is clicked again. The position
    # is read afresh each turn, so a key that arrives late is never given twice.
    if ! holds_within 10 "[ \"\$(selection_of $1)\" = $step ]"; then
      missed=$((missed + 1))
      [ $missed -le 12 ] || fail "list $1 did not move to $step"
      click_id "$1"
    fi
  done
  key Return
  wait_text "$1" "$2"
}
# popup TITLE: the id of the window with that title. Called as $(popup ...), so a failure's
# report goes to the standard error, which the substitution does not swallow.
popup() {
  w=$(xwin_find --onlyvisible "^$1\$") || true
  [ -n "$w" ] || fail "no window \"$1\"" >&2
  echo "$w"
}
gone() { wait_until "XWIN_TIMEOUT=5 xwin_absent --onlyvisible \"^$1\\\$\"" "\"$1\" is still open"; }
# Types into a field: everything selected first, then the text; Tab leaves the field.
type_into() {
  click_id "$1"
  key ctrl+a
  type_to "$win" "$2"
  key Tab
}
# A value of the main window's state ("name=value"), and a file's size (0 when it is absent).
value() { sed -n "/^$1=/{s///p;q}" "$state" 2>/dev/null; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# Clicks the middle of a place of the main window (its buttons, tabs, menu bar; "rect.NAME" in
# its state, "left top width height" from the window's corner).
click_place() {
  set -- "$1" $(value "rect.$1")
  [ $# = 5 ] || fail "the window did not say where $1 is"
  shift
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
}
# Closes the main window as a window manager does ($CLOSER) and waits for the program to end
# with 0.
close_window() {
  "$CLOSER" "$win" || fail "the close request could not be sent"
  program_ends
}
