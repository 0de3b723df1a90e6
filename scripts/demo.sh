#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on the built-in devices.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
# The main job: a VP6 + MP3 session on the built-in devices, ten seconds to a ZKT file.
bash scripts/demo_session.sh build/bin "${VTL_DEMO_OUT:-$PWD/demo-output}" 10
