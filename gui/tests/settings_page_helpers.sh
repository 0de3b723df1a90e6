# The settings page driven from outside, for the screen tests (sourced inside their X session,
# after xwin.sh). The main window writes its state to $VTL_GUI_TEST_STATE and the page its
# controls' places, state and texts beside it (+ ".page"): the helpers find what to click there
# and wait for what the window and the page show. The program runs in $WORK on
# $WORK/profile.xml; a failure's screenshot goes to $SHOTS/$FAILURE_SHOT.png. Every wait polls
# for an event, bounded only against hangs.

state=$VTL_GUI_TEST_STATE
map="$state.page"

# Reports a failure (a screenshot, what the window, the page, a scripted server and the program
# said) and ends the test.
fail() {
  echo "FAIL: $1"
  import -window root "$SHOTS/$FAILURE_SHOT.png" 2>/dev/null || true
  echo "--- window:"; cat "$state" 2>/dev/null || true
  echo "--- page:"; cat "$map" 2>/dev/null || true
  if [ -f "$WORK/server.txt" ]; then echo "--- server:"; cat "$WORK/server.txt"; fi
  echo "--- program output:"; cat "$WORK/out.txt" 2>/dev/null || true
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
  exit 1
}

# Starts the program ($1) on the profile and waits for its main window ($win) and the page.
start_program() {
  cd "$WORK"
  "$1" /p "$WORK/profile.xml" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 &
  pid=$!
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear"
  until_true "[ -s \"$map\" ] && [ -s \"$state\" ]" "the window and the page show nothing"
}

# Polls for a condition (a shell command) for up to N seconds; false when it never held.
holds_within() {
  for attempt in $(seq 1 $(($1 * 20))); do
    if eval "$2"; then return 0; fi
    sleep 0.05
  done
  return 1
}
# Polls for a condition until it holds; the bound only catches hangs.
until_true() { holds_within 120 "$1" || fail "$2"; }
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
  until_true "[ -n \"\$(field $1 2)\" ]" "control $1 is not shown"
  x=$(( $(field "$1" 2) + $(field "$1" 4) / 2 )); y=$(( $(field "$1" 3) + $(field "$1" 5) / 2 ))
  xdotool mousemove --window "$win" "$x" "$y" click 1
}
# Keys and text go to the window that has the focus, given it first.
keys_to() { w=$1; shift; xdotool windowfocus --sync "$w" key "$@"; }
type_to() { xdotool windowfocus --sync "$1" type "$2"; }
key() { keys_to "$win" "$@"; }
wait_text() { until_true "[ \"\$(text_of $1)\" = \"$2\" ]" "control $1 does not show \"$2\" (shows \"$(text_of "$1")\")"; }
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
gone() { until_true "XWIN_TIMEOUT=5 xwin_absent --onlyvisible \"^$1\\\$\"" "\"$1\" is still open"; }
# Types into a field: everything selected first, then the text; Tab leaves the field.
type_into() {
  click_id "$1"
  key ctrl+a
  type_to "$win" "$2"
  key Tab
}
# A value of the main window's state ("name=value"), and a file's size (0 when it is absent).
value() { sed -n "s/^$1=//p" "$state" 2>/dev/null | head -n 1; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# The main window's own buttons (start, stop), where its state file says they are.
click_button() {
  set -- $(value "rect.$1")
  [ $# = 4 ] || fail "the window did not say where its button is"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + $1 + $3 / 2)) $((Y + $2 + $4 / 2)) click 1
}
