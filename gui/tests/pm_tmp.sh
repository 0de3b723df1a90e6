#!/bin/sh
set -eu
program=$(readlink -f "$1")
shots=/tmp/screen-shots
here=/work/wt-screen/gui/tests
cd /work/wt-screen/gui/tests
. /work/wt-screen/tests/x/screen_test.sh
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>800</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log><preview><input>1</input><output>1</output><audio>1</audio></preview></vantrel_profile>
XML
export WORK="$work" HOME="$work/home" VTL_GUI_TEST_STATE="$work/state.txt"
on_screen 100 1280x1024x24 '
  "$0" /p "$WORK/profile.xml" /l "$WORK/s.log" > "$WORK/out.txt" 2>&1 &
  pid=$!
  win=$(xwin_find --onlyvisible "^Vantrel\$")
  sleep 5
  for i in 1 2 3; do window_frame "$win" "$WORK/f$i.png"; identify -format "%k %#\n" "$WORK/f$i.png"; done
  cp "$WORK/f1.png" /tmp/screen-shots/idle_main.png
  kill $pid
' "$program"
