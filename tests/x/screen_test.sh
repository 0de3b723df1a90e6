# The common start of a screen test, sourced by its script right after reading its arguments:
#   . "$(dirname "$(readlink -f "$0")")/<up to the source root>/tests/x/screen_test.sh"
# It sets `here` (the script's folder), makes `work`, a scratch folder removed at exit (a script
# that has more to do at exit sets its own trap, which removes `work` as well), with a home
# folder `$work/home` for the programs, exports XWIN (the window search; xvfb_run.sh is beside
# it), points LeakSanitizer at the suppressions of the script's folder (lsan.supp) when there
# are some, exports PYTHON (the Python interpreter), and, when the script has set `shots` (its
# screenshot folder), makes that folder and makes `shots` absolute. `on_screen` then runs the
# test's script in an X session.
here=$(dirname "$(readlink -f "$0")")
root=$here
while [ ! -f "$root/tests/x/xwin.sh" ]; do
  [ "$root" != / ] || { echo "FAIL: no tests/x/xwin.sh above $here"; exit 1; }
  root=$(dirname "$root")
done
export XWIN="$root/tests/x/xwin.sh" SCREEN_SESSION="$root/tests/x/screen_session.sh"
# The Python interpreter itself, found once: a version manager's stand-in for python3 costs a
# second of processor time on every call.
PYTHON=$(python3 -c "import sys; print(sys.executable)" 2>/dev/null) || PYTHON=python3
export PYTHON
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
if [ -f "$here/lsan.supp" ]; then
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
fi
if [ -n "${shots:-}" ]; then
  mkdir -p "$shots"
  shots=$(readlink -f "$shots")
fi

# start_server COMMAND...: starts a test's server on 127.0.0.1 that prints the port it listens on
# as its first line; what it prints goes to $work/server.txt, its process id to $work/server.pid
# (the test's cleanup stops it). Sets `port` once the port is printed, empty when the server
# never printed one (the bound only catches a server that never starts).
start_server() {
  "$@" > "$work/server.txt" &
  echo $! > "$work/server.pid"
  for _ss_attempt in $(seq 1 1200); do
    [ -s "$work/server.txt" ] && break
    sleep 0.05
  done
  port=$(head -n 1 "$work/server.txt")
}

# on_screen SECONDS SCREEN SCRIPT [ARGUMENTS...]: runs SCRIPT (sh, with -eu) under a virtual X
# server of one screen of that geometry ("1280x1024x24"), ended after SECONDS (the bound only
# catches a hang), with the window lookups (xwin.sh) and the session's helpers
# (screen_session.sh: fail, wait_until) loaded. The ARGUMENTS are its $0, $1 and so on.
on_screen() {
  _os_seconds=$1 _os_screen=$2 _os_script=$3
  shift 3
  timeout "$_os_seconds" "$root/tests/x/xvfb_run.sh" -s "-screen 0 $_os_screen" sh -c "set -eu
. \"\$XWIN\"
. \"\$SCREEN_SESSION\"
$_os_script" "$@"
}
