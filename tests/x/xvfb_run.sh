#!/bin/sh
# Runs a command under a virtual X server of its own: xvfb_run.sh [-s "SERVER ARGS"] COMMAND...
#
# The server picks its own free display (-displayfd) and says which once it accepts clients.
# xvfb-run -a picks the number in the shell before the server starts, so two tests starting
# together can take the same one: the loser's server fails, its test runs on the winner's
# display, and the display vanishes under it when the winner's test ends.
#
# A client must reach the display before the command runs. On a crowded machine a server has
# been seen to report itself ready while clients could not open its display ("Can't open
# display"); such a server is left aside (holding its number, so the next one takes another),
# its log is shown, and another is started, three times at most.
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

# Starts a server; sets `display` (":N") once it is ready, and `xpid`. The number is drawn at
# random from a wide range rather than the lowest free one: a display number taken again the
# moment an earlier server let it go is the one whose clients were seen failing to open it.
# A number another server holds makes this one exit at once, and another is drawn.
start_server() {
  number=$(( $(od -An -N2 -tu2 /dev/urandom) % 3000 + 100 ))
  # shellcheck disable=SC2086
  Xvfb ":$number" -displayfd 3 -nolisten tcp $server_args 3>"$dir/display" 2>"$dir/server.log" &
  xpid=$!
  xpids="$xpids $xpid"
  # The display number is written once the server is ready; the bound only catches a hang.
  tries=0
  until [ -s "$dir/display" ]; do
    if ! kill -0 "$xpid" 2>/dev/null && [ $tries -lt 2400 ] && grep -q "already active\|server already running" "$dir/server.log"; then
      start_server  # that number is taken: draw another
      return
    fi
    if ! kill -0 "$xpid" 2>/dev/null || [ $tries -ge 2400 ]; then
      echo "xvfb_run: the X server did not start:" >&2
      cat "$dir/server.log" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.05
  done
  display=:$(head -n 1 "$dir/display")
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
  : >"$dir/display"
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
