# Window lookups shared by the screen tests (sourced by their scripts).
#
# xdotool's search walks every window on the screen and asks each for its properties. A window
# destroyed during that walk (a message box closing, a tool tip going) makes the X server answer
# BadWindow, and xdotool dies of it, even with --sync. So a search is simply asked again until it
# answers; the bound (XWIN_TIMEOUT seconds, 120 by default, counted in polls) only catches hangs.

# xwin_find [--onlyvisible] PATTERN: prints the id of the first window whose name matches, asked
# every tenth of a second (each search starts xdotool, which walks every window).
xwin_find() {
  _xw_opt=
  if [ "$1" = --onlyvisible ]; then _xw_opt=--onlyvisible; shift; fi
  _xw_left=$((${XWIN_TIMEOUT:-120} * 10))
  while :; do
    _xw_id=$(xdotool search $_xw_opt --limit 1 --name "$1" 2>/dev/null) || true
    if [ -n "$_xw_id" ]; then echo "$_xw_id"; return 0; fi
    _xw_left=$((_xw_left - 1))
    [ $_xw_left -gt 0 ] || return 1
    sleep 0.1
  done
}

# xwin_absent [--onlyvisible] PATTERN: true when no window's name matches. A search that died of
# a vanishing window proves nothing either way, so it is asked again.
xwin_absent() {
  _xw_opt=
  if [ "$1" = --onlyvisible ]; then _xw_opt=--onlyvisible; shift; fi
  _xw_end=$(( $(date +%s) + ${XWIN_TIMEOUT:-120} ))
  while :; do
    # Only xdotool's own complaints are captured (a shell tracing with set -x writes elsewhere).
    _xw_err=$(xdotool search $_xw_opt --name "$1" 2>&1 > /dev/null) && return 1
    [ -n "$_xw_err" ] || return 0
    [ "$(date +%s)" -lt "$_xw_end" ] || return 1
  done
}
