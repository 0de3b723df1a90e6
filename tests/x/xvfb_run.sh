#!/bin/sh
# Runs a command under a virtual X server of its own: xvfb_run.sh [-s "SERVER ARGS"] COMMAND...
#
# The server picks its own free display (-displayfd) and says which once it accepts clients.
# xvfb-run -a picks the number in the shell before the server starts, so two tests starting
# together can take the same one: the loser's server fails, its test runs on the winner's
# display, and the display vanishes under it when the winner's test ends.
#
# The server never resets (-noreset). By default an X server resets when its last client
# leaves, and drops a client that connects during the reset: a test whose short-lived clients
# (xdotool, import) come and go beside the program under test saw that program, or the next
# xdotool, fail with "Can't open display" on a server that was running and had logged nothing.
# Twelve loops of xdotool against one server reproduce it within a few thousand connections;
# with -noreset none fails.
#
# When the command fails, whether its server still runs and the server's log are shown.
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
# The server writes its display number into a pipe once it is ready, and closes the pipe
# unwritten when it fails.
mkfifo "$dir/ready"
# shellcheck disable=SC2086
Xvfb -displayfd 3 -nolisten tcp -noreset $server_args 3>"$dir/ready" 2>"$dir/server.log" &
xpid=$!
# The bound only catches a hang.
number=$(timeout 120 head -n 1 "$dir/ready") || true
if [ -z "$number" ]; then
  echo "xvfb_run: the X server did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
DISPLAY=:$number
export DISPLAY
# In the background, so that a time-out's signal is handled at once and ends the command too.
"$@" &
cpid=$!
status=0
wait "$cpid" || status=$?
cpid=
if [ $status -ne 0 ]; then
  # What the server said, for a failure that may be the server's.
  state=running
  kill -0 "$xpid" 2>/dev/null || state="gone ($(wait "$xpid" 2>/dev/null; echo "status $?"))"
  echo "xvfb_run: the command ended with $status; the X server on $DISPLAY is $state; its log:" >&2
  cat "$dir/server.log" >&2
fi
exit $status
