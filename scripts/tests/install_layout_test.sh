#!/bin/sh
# `cmake --install` lays out the product in one program folder, as the programs expect to find
# it beside themselves: the programs, the resource library, the timecode plug-in in timecode/,
# the presets, conf/config.xml and help/. Nothing else is installed (no test program, no
# static library, no header), and the demo's session runs from there: the installed console
# records from the built-in devices to a file that ffmpeg decodes without an error.
# usage: install_layout_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -u
CMAKE=$1
BUILD=$2
SRC=$3
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
"$CMAKE" --install "$BUILD" --prefix "$T/prefix" > "$T/log" 2>&1 || { cat "$T/log"; fail "cmake --install failed"; }
(cd "$T/prefix" && find . -type f | sed 's|^\./||' | sort) > "$T/installed"
sort > "$T/expected" <<'LIST'
bin/Vantrel
bin/VantrelMessage
bin/Vantrel_console
bin/VTLLauncher
bin/VantrelLOC.so
bin/timecode/Quillet.so
bin/presets.xml
bin/conf/config.xml
bin/help/Vantrel.html
bin/vtl-engine
bin/vtl-list-devices
bin/vtl-mp3enc
bin/vtl-nellyenc
bin/vtl-platform-demo
bin/vtl-profile
bin/vtl-rtmp-publish
bin/vtl-vp6dec
bin/vtl-vp6enc
bin/vtl-zkm-recover
bin/vtl-zktdump
LIST
diff "$T/expected" "$T/installed" || fail "the installed files differ from the layout above (<: missing, >: unexpected)"
for f in presets.xml conf/config.xml help/Vantrel.html; do
  cmp -s "$SRC/gui/data/$f" "$T/prefix/bin/$f" || fail "bin/$f is not the project's gui/data/$f"
done
for p in Vantrel Vantrel_console VTLLauncher vtl-zktdump; do
  [ -x "$T/prefix/bin/$p" ] || fail "bin/$p is not executable"
done
"$T/prefix/bin/Vantrel_console" /? > "$T/usage" 2>&1
grep -q "Vantrel" "$T/usage" || { cat "$T/usage"; fail "the installed console did not run"; }
# The demo's session, from the program folder (HOME and the settings folders point into the
# test's own folder, so nothing of the user's is read or written).
export HOME="$T/home" XDG_CONFIG_HOME="$T/home/config" XDG_STATE_HOME="$T/home/state"
bash "$SRC/scripts/demo_session.sh" "$T/prefix/bin" "$T/out" 2 > "$T/session" 2>&1 ||
  { cat "$T/session"; fail "the demo's session from the program folder failed"; }
ffmpeg -v error -xerror -f flv -i "$T/out/vantrel-demo.zkt" -map 0:v:0 -map 0:a:0 -f null - > "$T/decode" 2>&1 ||
  { cat "$T/session" "$T/decode"; fail "ffmpeg did not decode the installed program's recording"; }
echo "install: $(wc -l < "$T/installed") files in the program folder"
