#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on the built-in devices.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
out=${VTL_DEMO_OUT:-$PWD/demo-output}
mkdir -p "$out"
# The machine's own cameras and microphones, where it has them (the sessions can use them by name).
build/bin/vtl-list-devices
# The main job: a VP6 + MP3 session on the test-pattern camera and tone microphone, written to
# a ZKT file for ten seconds, then stopped as Ctrl+C stops it (the file is finished first).
export XDG_VIDEOS_DIR="$out"
timeout -s INT 10 build/bin/Vantrel_console /p examples/file-vp6-mp3.xml || [ $? -eq 124 ]
echo
echo "written: $out/vantrel-demo.zkt (session log beside it)"
echo "play it: ffplay -f flv $out/vantrel-demo.zkt"
