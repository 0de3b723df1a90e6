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
if [ -x build/bin/Vantrel_console ]; then
  exec build/bin/Vantrel_console "$@"
fi
# Until the console program is built: list the devices and capture a few seconds from the
# test-pattern camera and tone microphone through a graph into a file.
exec build/bin/vtl-platform-demo --seconds 3 --out "$out"
