#!/bin/sh
# The cost of the previews in the real main window: a 720p30 session of the built-in camera and
# microphone encoded to VP6 and MP3 into a file, once in the windowed program with the input,
# output and audio previews shown at 100% on a virtual X server, once headless in the console
# program. Prints the cores each way (the program, and the X server's share in the windowed
# run), measured over the same stretch of a running session, and the extra cores the window
# costs. Figures only, never a test.
#   main_window_preview_bench.sh BUILD_DIR [seconds per run, default 10] [rounds, default 3]
# Run it on an otherwise quiet machine: the figures are differences of two loads.
set -eu
build=$(readlink -f "$1")
seconds=${2:-10}
rounds=${3:-3}
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
hz=$(getconf CLK_TCK)

profile() {  # $1: file name of the output
  cat <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>30</frame_rate><size><width>1280</width><height>720</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>1500</datarate><size><width>1280</width><height>720</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/$1</path></file></output><preview><video><input><zoom>100%</zoom></input><output><zoom>100%</zoom></output></video><audio></audio></preview><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
}
# CPU ticks (user + system) of a process so far.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# Waits until the file has grown past a size: the session is encoding.
await_file() {
  n=0
  until [ "$(size_of "$1")" -gt 200000 ]; do
    n=$((n + 1))
    [ $n -le 1200 ] || { echo "the session did not start writing $1" >&2; exit 1; }
    sleep 0.1
  done
}
# Cores used by the processes named over the measuring stretch.
measure() {
  before=0; for p in "$@"; do before=$((before + $(ticks "$p"))); done
  sleep "$seconds"
  after=0; for p in "$@"; do after=$((after + $(ticks "$p"))); done
  echo "$before $after $hz $seconds" | awk '{ printf "%.3f", ($2 - $1) / $3 / $4 }'
}

export WORK="$work" HOME="$work/home" SECONDS_PER_RUN="$seconds" VTL_GUI_TEST_STATE="$work/state.txt"
export XWIN="$here/../tests/x/xwin.sh" BUILD="$build" HZ="$hz"
results="$work/results.txt"
: > "$results"
for round in $(seq 1 "$rounds"); do
  # Headless.
  profile headless.zkt > "$work/headless.xml"
  "$build/bin/Vantrel_console" /p "$work/headless.xml" /l "$work/headless.log" > "$work/console.txt" 2>&1 &
  cpid=$!
  await_file "$work/headless.zkt"
  headless=$(measure "$cpid")
  kill -INT "$cpid"; wait "$cpid" || true
  rm -f "$work/headless.zkt"

  # Windowed, the previews shown; Start pressed where the window says its button is.
  profile windowed.zkt > "$work/profile.xml"
  "$here/../tests/x/xvfb_run.sh" -s "-screen 0 1600x1200x24" sh -c '
    set -eu
    . "$XWIN"
    ticks() { awk "{ print \$14 + \$15 }" "/proc/$1/stat"; }
    "$BUILD/bin/Vantrel" /p "$WORK/profile.xml" /l "$WORK/windowed.log" > "$WORK/window.txt" 2>&1 &
    pid=$!
    win=$(xwin_find --onlyvisible "^Vantrel\$") || { echo "no main window" >&2; kill $pid; exit 1; }
    n=0
    until grep -q "^rect.start=" "$VTL_GUI_TEST_STATE" 2>/dev/null; do
      n=$((n + 1)); [ $n -le 1200 ] || exit 1; sleep 0.1
    done
    set -- $(sed -n "s/^rect.start=//p" "$VTL_GUI_TEST_STATE")
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool mousemove $((X + $1 + $3 / 2)) $((Y + $2 + $4 / 2)) click 1
    n=0
    until [ "$(stat -c %s "$WORK/windowed.zkt" 2>/dev/null || echo 0)" -gt 200000 ]; do
      n=$((n + 1)); [ $n -le 1200 ] || { echo "the windowed session did not start" >&2; kill $pid; exit 1; }
      sleep 0.1
    done
    xpid=$(pgrep -P "$PPID" -x Xvfb)
    b1=$(ticks $pid); b2=$(ticks $xpid)
    sleep "$SECONDS_PER_RUN"
    a1=$(ticks $pid); a2=$(ticks $xpid)
    echo "$b1 $a1 $b2 $a2" | awk -v hz="$HZ" -v s="$SECONDS_PER_RUN" "{ printf \"%.3f %.3f\", (\$2 - \$1) / hz / s, (\$4 - \$3) / hz / s }" > "$WORK/windowed_cores.txt"
    kill -TERM $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
  '
  set -- $(cat "$work/windowed_cores.txt")
  echo "$round $headless $1 $2" >> "$results"
  rm -f "$work/windowed.zkt" "$work/state.txt"*
done

echo "720p30 VP6 1500 kbit/s + MP3 96 kbit/s to a file, ${seconds} s per run, $rounds rounds"
echo "round  headless  windowed(program)  X server  extra (program + X - headless)"
awk '{ printf "%5d  %8.3f  %17.3f  %8.3f  %+.3f\n", $1, $2, $3, $4, $3 + $4 - $2 }' "$results"
awk '{ print $3 + $4 - $2 }' "$results" | sort -n | awk '{ v[NR] = $1 } END { printf "median extra cores: %.3f (target: at most 0.15)\n", v[int((NR + 1) / 2)] }'
