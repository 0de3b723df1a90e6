#!/bin/sh
# Runs a command under a virtual X server of its own: xvfb_run.sh [-s "SERVER ARGS"] COMMAND...
#
# The server picks its own free display (-displayfd) and says which once it accepts clients.
# xvfb-run -a picks the number in the shell before the server starts, so two tests starting
# together can take the same one: the loser's server fails, its test runs on the winner's
# display, and the display vanishes under it when the winner's test ends.
set -eu
server_args=
if [ "${1:-}" = -s ]; then server_args=$2; shift 2; fi
dir=$(mktemp -d)
xpid=
cpid=
cleanup() {
  if [ -n "$cpid" ]; then kill "$cpid" 2>/dev/null || true; fi
  if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
# shellcheck disable=SC2086
Xvfb -displayfd 3 -nolisten tcp $server_args 3>"$dir/display" 2>"$dir/server.log" &
xpid=$!
# The display number is written once the server is ready; the bound only catches a hang.
tries=0
until [ -s "$dir/display" ]; do
  if ! kill -0 "$xpid" 2>/dev/null || [ $tries -ge 2400 ]; then
    echo "xvfb_run: the X server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
# In the background, so that a time-out's signal is handled at once and ends the command too.
"$@" &
cpid=$!
status=0
wait "$cpid" || status=$?
cpid=
exit $status
