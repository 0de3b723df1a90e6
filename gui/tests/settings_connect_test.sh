#!/bin/sh
# The settings page's Connect button against a scripted RTMP server on 127.0.0.1 that asks for
# the test access module's challenge and response. The program runs from a folder of its own
# with the test modules beside it (AccessModule/vtltest.so); the module asks the user, whose
# answer the test gives it (VTLTEST_ATTENDED_ANSWER). Under a virtual X server, xdotool clicks
# Connect: the server accepts the authenticated connect, the button reads Disconnect and the
# window's status Connected; Disconnect brings both back. Connected again, the server goes away:
# the connection worker tries the profile's two reconnections against the closed port, gives the
# connection up, and the button reads Connect again with the URL edits unlocked. Every wait is for
# an event, bounded only against hangs.
#
# Arguments: the program, the window manager's close request sender, the scripted server
# program, the folder of the test access modules, the screenshot folder.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
server=$(readlink -f "$3")
modules=$(readlink -f "$4")
shots=$5
[ -r "$modules/vtltest.so" ] || { echo "FAIL: no test access module in $modules"; exit 1; }
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cleanup() {
  # The server the test started, by the id it kept.
  if [ -s "$work/server.pid" ]; then kill "$(cat "$work/server.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/bin"

start_server "$server"
[ -n "$port" ] || { echo "FAIL: the scripted server did not start"; exit 1; }

# The program in a folder of its own, so that the test modules are beside it.
cp "$program" "$work/bin/Vantrel"
for f in "$(dirname "$program")"/*; do
  [ "$(basename "$f")" = Vantrel ] || ln -s "$f" "$work/bin/$(basename "$f")"
done
ln -s "$modules" "$work/bin/AccessModule"

cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>400</datarate></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><rtmp><url>rtmp://127.0.0.1:$port/live</url><stream>window</stream></rtmp></output><log><level>1</level><directory>$work</directory></log><reconnectinterval><attempts>2</attempts><interval>1</interval></reconnectinterval></vantrel_profile>
XML
export FAILURE_SHOT=settings_connect_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" VTL_GUI_TEST_STATE="$work/state.txt" \
       VTLTEST_ATTENDED_ANSWER="alice:secret"
export HELPERS="$here/window_helpers.sh"
on_screen 500 1280x1024x24 '
  . "$HELPERS"
  start_program "$WORK/bin/Vantrel"

  wait_until "[ -s \"$map\" ] && grep -q ^status_text= \"$state\"" "no page or window state"
  wait_text 1016 "Connect"
  wait_until "enabled 1016" "the Connect button stays disabled"

  click_id 1016
  wait_text 1016 "Disconnect"
  wait_until "[ \"\$(value status_text)\" = Connected ]" "the status does not show the connection"
  grep -qx "accepted alice" "$WORK/server.txt" || fail "the server accepted no authenticated connect"
  window_frame "$win" "$SHOTS/settings_connected.png"

  click_id 1016
  wait_text 1016 "Connect"
  wait_until "[ \"\$(value status_text)\" = \"Editing encoding options\" ]" "the status still shows a connection"

  # Connected again; while connected the URL edits and the stream box are locked.
  click_id 1016
  wait_text 1016 "Disconnect"
  wait_until "! enabled 1019 && ! enabled 1018" "the URL edits stay unlocked while connected"
  # The server goes away and its port refuses the reconnections: the worker gives up.
  kill "$(cat "$WORK/server.pid")"
  wait_until "grep -q \"Stop reconnecting\" \"$WORK/session.log\"" "the worker did not give the connection up"
  wait_text 1016 "Connect"
  wait_until "enabled 1019 && enabled 1018" "the URL edits stay locked after the connection was given up"
  wait_until "[ \"\$(value status_text)\" = \"Editing encoding options\" ]" "the status still shows a connection"
  window_frame "$win" "$SHOTS/settings_connection_given_up.png"

  close_window
'
if grep -q refused "$work/server.txt"; then echo "FAIL: the server refused a response"; exit 1; fi
echo "settings connect test passed"
