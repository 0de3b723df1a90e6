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

# Whether a picture (or an area of it, "WxH+X+Y") shows drawn content, and which: "COLOURS
# SIGNATURE", the number of its colours and a hash of its pixels.
picture_state() {
  if [ -n "${2:-}" ]; then
    convert "$1" -crop "$2" +repage -format "%k %#" info: 2>/dev/null
  else
    identify -format "%k %#" "$1" 2>/dev/null
  fi
}

# settled_shot FILE GEOMETRY [AREA]: a screenshot of the part of the screen at GEOMETRY
# ("WxH+X+Y"), once it shows what was drawn there: shots are taken until two in a row agree and
# are not all of one colour, which is what a window mapped before it has been painted shows (the
# toolkit's grey, or black). With AREA ("WxH+X+Y" within the shot) only that part must settle:
# the rest may hold a moving picture. The bound (SCREEN_WAIT) only catches a hang.
settled_shot() {
  _ss_file=$1 _ss_geometry=$2 _ss_area=${3:-} _ss_last=
  _ss_end=$(($(date +%s) + ${SCREEN_WAIT:-180}))
  while :; do
    import -window root -crop "$_ss_geometry" +repage "$_ss_file"
    _ss_now=$(picture_state "$_ss_file" "$_ss_area") || _ss_now=
    case "$_ss_now" in
      "" | "1 "*) _ss_last= ;;
      *) [ "$_ss_now" = "$_ss_last" ] && return 0; _ss_last=$_ss_now ;;
    esac
    [ "$(date +%s)" -lt $_ss_end ] || fail "the screen at $_ss_geometry${_ss_area:+ (area $_ss_area)} did not settle on drawn content"
  done
}

# window_geometry WINDOW: the window's place on the screen as "WxH+X+Y"; the test fails when the
# window is gone. Screenshots are cut from the whole screen: import asked for a window that is
# gone (a message box answered, a splash that went by itself) falls back to asking the user to
# click one and waits for that click for ever.
window_geometry() {
  set -- "$1" $(xdotool getwindowgeometry --shell "$1" 2>/dev/null | sed -n "s/^\(X\|Y\|WIDTH\|HEIGHT\)=//p")
  [ $# = 5 ] || fail "no window $1 to take a screenshot of" >&2
  echo "$4x$5+$2+$3"
}

# window_shot WINDOW FILE [AREA]: a screenshot of the window as the screen shows it once it shows
# what the program drew (settled_shot; AREA within the window, for a window with a moving
# picture elsewhere). Every screenshot a test looks into is taken so, or is taken again until
# what the test looks for shows.
window_shot() {
  _ws_geometry=$(window_geometry "$1") || exit 1
  settled_shot "$2" "$_ws_geometry" "${3:-}"
}

# window_frame WINDOW FILE: the window as the screen shows it now, in one shot: for a caller that
# takes it again until what it looks for shows (a moving picture, a window held still).
window_frame() {
  _wf_geometry=$(window_geometry "$1") || exit 1
  import -window root -crop "$_wf_geometry" +repage "$2"
}

# screen_shot FILE [AREA]: the whole screen once it shows drawn content (settled_shot; AREA
# within the screen).
screen_shot() {
  _sc_size=$(xdotool getdisplaygeometry | tr " " x)
  settled_shot "$1" "$_sc_size+0+0" "${2:-}"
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

# catch_splash START PROBE [MESSAGE]: starts the program under test and holds it at its splash
# ("Vantrel Starting"): START (run with eval) starts it in the background and sets $pid; once the
# splash shows, its id is in $splash and PROBE (run with eval, with the program held still, so the
# splash cannot go meanwhile) is asked again until it holds. The program then runs on. The splash
# goes by itself two seconds after it shows, which a busy machine may spend on the search that
# finds it or before it is drawn: when it has gone before PROBE held, the program is ended and
# started again, up to five times. The bound (SCREEN_WAIT) only catches a hang; a splash that stays
# and never satisfies PROBE fails the test with MESSAGE (expanded then, so it can name what PROBE
# saw).
catch_splash() {
  _cs_try=1
  while :; do
    eval "$1"
    splash=""
    _cs_end=$(($(date +%s) + ${SCREEN_WAIT:-180}))
    # Until the splash shows, or has gone unseen: the program has ended or its main window shows.
    while :; do
      splash=$(xdotool search --onlyvisible --limit 1 --name "^Vantrel Starting\$" 2>/dev/null) || true
      [ -z "$splash" ] || break
      kill -0 "$pid" 2>/dev/null || break
      [ -z "$(xdotool search --onlyvisible --limit 1 --name "^Vantrel\$" 2>/dev/null)" ] || break
      [ "$(date +%s)" -lt $_cs_end ] || fail "no splash at the start"
    done
    if [ -n "$splash" ]; then
      # Asked until PROBE holds (0) or the splash has gone (2); else it is not drawn yet.
      _cs_command=$2
      if ! holds_within $((_cs_end - $(date +%s))) \
        '_cs_seen=0; held_still _cs_probe "$_cs_command" || _cs_seen=$?; [ $_cs_seen != 1 ]'; then
        eval "_cs_message=\"${3:-the splash did not show what was looked for}\""
        fail "$_cs_message"
      fi
      [ $_cs_seen != 0 ] || return 0
    fi
    stop_program
    wait "$pid" || true
    [ $_cs_try -lt 5 ] || fail "the splash was not seen drawn in $_cs_try starts"
    _cs_try=$((_cs_try + 1))
    echo "the splash went before it was seen drawn; the program is started again" >&2
  done
}
# With the program held still: 2 when the splash is no longer on the screen, else PROBE's answer
# (0 or 1); the splash's place on the screen is in $splash_geometry ("WxH+X+Y") for PROBE's
# screenshots.
_cs_probe() {
  _cs_info=$(xwininfo -id "$splash" 2>/dev/null) || return 2
  case "$_cs_info" in *"Map State: IsViewable"*) ;; *) return 2 ;; esac
  splash_geometry=$(printf '%s\n' "$_cs_info" | awk '/Absolute upper-left X:/ { x = $NF }
    /Absolute upper-left Y:/ { y = $NF } /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF }
    END { print w "x" h "+" x "+" y }')
  eval "$1" || return 1
}

# program_ends [STATUS]: waits for the program under test ($pid) to end; the test fails unless it
# ended with that status (0 unless given).
program_ends() {
  _pe_status=0
  wait "$pid" || _pe_status=$?
  pid=
  [ $_pe_status != "${1:-0}" ] || return 0
  if leak_checker_crashed; then
    echo "note: the leak checker's own tracer crashed as the program ended, so its status $_pe_status is the checker's; not judged" >&2
    return 0
  fi
  fail "the program ended with $_pe_status, not ${1:-0}"
}

# leak_checker_crashed: true when the program's output (the file shown as "program output")
# says LeakSanitizer's tracer, the thread that stops the process to scan it at exit, crashed by
# itself and no sanitizer reported anything. The runtime then ends the process with its own
# status before any leak was looked for. It happens now and then on a loaded machine, after
# the program has done all it was asked (seen once in about 190 windowed runs, in the tracer's
# scan, from a program that joins its threads before it ends); it is the sanitizer's fault,
# not the program's, and has nothing of the program's to show.
leak_checker_crashed() {
  _lc_file=$(printf %s "$failure_files" | sed -n "s/^program output=//p" | head -n 1)
  [ -n "$_lc_file" ] && [ -f "$_lc_file" ] || return 1
  grep -q "^Tracer caught signal" "$_lc_file" &&
    grep -q "LeakSanitizer has encountered a fatal error" "$_lc_file" &&
    ! grep -q "ERROR: [A-Za-z]*Sanitizer\|runtime error:" "$_lc_file"
}
