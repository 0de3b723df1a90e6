# What every screen test's X session shares, loaded by `on_screen` (screen_test.sh) before the
# test's own script, after the window lookups (xwin.sh): reporting a failure and waiting for an
# event, and screenshots of a window.

# The files a failure shows, one "title=path" a line; show_on_failure adds to them.
failure_files=
# show_on_failure TITLE FILE: a failure shows the file (when it exists) under that title.
show_on_failure() {
  failure_files="$failure_files$1=$2
"
}

# stop_program: how a failure ends the program under test ($pid, when one runs; continued, in
# case it was held still); a test whose program should rather be asked to end defines its own.
stop_program() {
  if [ -n "${pid:-}" ]; then kill "$pid" 2>/dev/null || true; kill -CONT "$pid" 2>/dev/null || true; fi
}

# fail MESSAGE: says what failed, keeps a screenshot of the whole screen when the test names one
# ($SHOTS/$FAILURE_SHOT.png), shows the files listed, ends the program under test and the test.
fail() {
  echo "FAIL: $1"
  if [ -n "${FAILURE_SHOT:-}" ]; then import -window root "$SHOTS/$FAILURE_SHOT.png" 2>/dev/null || true; fi
  printf %s "$failure_files" | while IFS= read -r _f_entry; do
    if [ -f "${_f_entry#*=}" ]; then echo "--- ${_f_entry%%=*}:"; cat "${_f_entry#*=}"; fi
  done
  stop_program
  exit 1
}

# holds_within SECONDS CONDITION: true once the condition (a shell command) holds, asked again
# every tenth of a second; false when it has not held within that many seconds of the clock.
# (Each poll starts processes, which on a busy machine cost more than the tenth: faster polls
# only slowed the program under test. The bound is the clock's, not a count of polls: a poll
# that takes a second would stretch a count of 1800 polls past the whole test's bound, which
# then ends the test without saying what it waited for.)
holds_within() {
  _hw_end=$(($(date +%s) + $1))
  until eval "$2"; do
    [ "$(date +%s)" -lt $_hw_end ] || return 1
    sleep 0.1
  done
}

# wait_until CONDITION [MESSAGE]: waits until the condition holds; the bound (SCREEN_WAIT
# seconds, 180 by default) only catches a hang. When it never holds the test fails with the
# message; without one the wait is false, for a caller whose message tells what was seen at the
# end ("wait_until ... || fail ...").
wait_until() {
  holds_within "${SCREEN_WAIT:-180}" "$1" && return 0
  [ $# -lt 2 ] || fail "$2"
  return 1
}

# window_shot WINDOW FILE: a screenshot of the window as the screen shows it; the test fails when
# the window is gone. It is cut from the whole screen: import asked for a window that is gone (a
# message box answered, a splash that went by itself) falls back to asking the user to click one
# and waits for that click for ever.
window_shot() {
  _ws_file=$2
  set -- "$1" $(xdotool getwindowgeometry --shell "$1" 2>/dev/null | sed -n "s/^\(X\|Y\|WIDTH\|HEIGHT\)=//p")
  [ $# = 5 ] || fail "no window $1 to take a screenshot of"
  shift
  import -window root -crop "$3x$4+$1+$2" +repage "$_ws_file"
}

# held_still COMMAND...: runs the command with the program under test ($pid) stopped, so that
# nothing of it changes meanwhile: a window that goes by itself (a splash on its timer) neither
# goes nor moves while its screenshot is taken, which on a busy machine can take longer than
# the window stays.
held_still() {
  kill -STOP "$pid"
  _hs_status=0
  "$@" || _hs_status=$?
  kill -CONT "$pid"
  return $_hs_status
}

# program_ends [STATUS]: waits for the program under test ($pid) to end; the test fails unless it
# ended with that status (0 unless given).
program_ends() {
  _pe_status=0
  wait "$pid" || _pe_status=$?
  pid=
  [ $_pe_status = "${1:-0}" ] || fail "the program ended with $_pe_status, not ${1:-0}"
}
