#!/usr/bin/env bash
# The demo's session: the machine's capture devices listed, then a VP6 + MP3 session on the
# test-pattern camera and tone microphone written to <out-dir>/vantrel-demo.zkt for a number of
# seconds once recording has begun, then stopped as Ctrl+C stops it (the file is finished
# first). Run by scripts/demo.sh on the build, and by the installation test on an installed
# program folder, so that both run the same session.
# usage: demo_session.sh <program-folder> <out-dir> [seconds, 10 by default]
set -euo pipefail
bin=$1
out=$2
seconds=${3:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
# The machine's own cameras and microphones, where it has them (the sessions can use them by name).
"$bin/vtl-list-devices"
export XDG_VIDEOS_DIR="$out"
file="$out/vantrel-demo.zkt"
rm -f "$file"
"$bin/Vantrel_console" /p "$here/examples/file-vp6-mp3.xml" &
pid=$!
# The seconds count from the first bytes written, not from the program's start: a busy machine
# may take a while to build the session.
for _ in $(seq 600); do
  [[ -s $file ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -s $file ]]; then
  sleep "$seconds"
  kill -INT "$pid" 2>/dev/null || true
else
  echo "demo_session.sh: the session wrote nothing within a minute" >&2
  kill -INT "$pid" 2>/dev/null || true
fi
status=0
wait "$pid" || status=$?
echo
echo "written: $file (session log beside it)"
echo "play it: ffplay -f flv $file"
exit "$status"
