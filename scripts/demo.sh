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
# Until the console program is built: the engine builds a VP6 + MP3 session from a profile on
# the test-pattern camera and tone microphone, prints its graph, and writes 5 s to a ZKT file.
cat > "$out/demo-profile.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<vantrel_profile>
<capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>640</width><height>360</height></size></video>
<audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture>
<encode><video><format>VP6</format><datarate>800</datarate><size><width>640</width><height>360</height></size></video>
<audio><format>MP3</format><datarate>128</datarate></audio></encode>
<output><file><path>$out/demo.zkt</path></file></output>
</vantrel_profile>
XML
build/bin/vtl-engine "$out/demo-profile.xml" 5
echo "written: $out/demo.zkt (play it with: ffplay -f flv $out/demo.zkt)"
