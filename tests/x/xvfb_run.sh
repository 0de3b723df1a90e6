#!/bin/sh
# Runs a command under a virtual X server of its own: xvfb_run.sh [-s "SERVER ARGS"] COMMAND...
#
# The server gets a display number drawn at random from a wide range, and says through
# -displayfd when it accepts clients. xvfb-run -a picks the lowest free number in the shell
# before the server starts, so two tests starting together can take the same one. A number
# another server holds makes this one exit at once, and another is drawn.
#
# The server never resets (-noreset). By default an X server resets when its last client
# leaves, and drops a client that connects during the reset: a test whose short-lived clients
# (xdotool, import) come and go beside the program under test saw that program, or the next
# xdotool, fail with "Can't open display" on a server that was running and had logged nothing.
# Twelve loops of xdotool against one server reproduce it within a few thousand connections;
# with -noreset none fails.
#
# A client must reach the display before the command runs; a server whose clients cannot is
# left aside, its log is shown, and another is started, three times at most. When the command
# fails, whether its server still runs and the server's log are shown.
set -eu
server_args=
if [ "${1:-}" = -s ]; then server_args=$2; shift 2; fi
dir=$(mktemp -d)
xpids=
cpid=
cleanup() {
  if [ -n "$cpid" ]; then kill "$cpid" 2>/dev/null || true; fi
  for p in $xpids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

# Starts a server; sets `display` (":N") once it accepts clients, and `xpid`. The server
# writes its number into a pipe when it is ready, and closes it unwritten when it fails.
start_server() {
  number=$(( $(od -An -N2 -tu2 /dev/urandom) % 3000 + 100 ))
  rm -f "$dir/ready"
  mkfifo "$dir/ready"
  # shellcheck disable=SC2086
  Xvfb ":$number" -displayfd 3 -nolisten tcp -noreset $server_args 3>"$dir/ready" 2>"$dir/server.log" &
  xpid=$!
  xpids="$xpids $xpid"
  # The bound only catches a hang.
  ready=$(timeout 120 head -n 1 "$dir/ready") || true
  if [ -n "$ready" ]; then
    display=:$ready
  elif grep -q "already active\|server already running" "$dir/server.log"; then
    start_server  # that number is taken: draw another
  else
    echo "xvfb_run: the X server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
  fi
}

attempt=1
while :; do
  start_server
  # A client that opens the display and reads one answer; the bound only catches a hang.
  if DISPLAY=$display timeout 60 xdotool getdisplaygeometry >/dev/null 2>"$dir/client.log"; then break; fi
  echo "xvfb_run: display $display started but clients cannot open it:" >&2
  cat "$dir/client.log" "$dir/server.log" >&2
  if [ $attempt -ge 3 ]; then exit 1; fi
  attempt=$((attempt + 1))
done
DISPLAY=$display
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
  echo "xvfb_run: the command ended with $status; the X server on $display is $state; its log:" >&2
  cat "$dir/server.log" >&2
fi
exit $status
