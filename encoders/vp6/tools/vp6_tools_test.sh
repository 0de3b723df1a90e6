#!/bin/sh
# vtl-vp6enc and vtl-vp6dec against careless use and failing disks: every bad option is refused
# with a message, every failed write (a full disk: /dev/full behind a link) and every input
# that holds no frame is reported with a failing exit status, and the error paths free what
# they made (the sanitizer build's leak check ends the tool otherwise).
# usage: vp6_tools_test.sh BIN_DIR
set -u
BIN=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# expect STATUS TEXT command...: the exit status and a text its error output must hold.
expect() {
  want=$1 text=$2
  shift 2
  "$@" > "$T/out.txt" 2>&1
  rc=$?
  [ "$rc" = "$want" ] || { cat "$T/out.txt"; fail "$* exited $rc, expected $want"; }
  grep -q -- "$text" "$T/out.txt" || { cat "$T/out.txt"; fail "$*: no \"$text\" in its messages"; }
}
enc="$BIN/vtl-vp6enc"
dec="$BIN/vtl-vp6dec"
ln -s /dev/full "$T/full"
ln -s /dev/full "$T/full.yuv"

for bad in "--q 64" "--q -1" "--q 3x" "--mode 3" "--profile 7" "--key -1" "--rate 0" "--rate 12abc" \
           "--fps 1e-300" "--fps nan" "--fps inf" "--frames 0"; do
  # shellcheck disable=SC2086
  expect 2 "vtl-vp6enc: ${bad%% *} wants" "$enc" --size 64x48 $bad "$T/a.zkt"
done
expect 2 "needs --stats" "$enc" --size 64x48 --pass 1 "$T/a.zkt"

expect 1 "writing the first-pass statistics $T/full failed" "$enc" --size 64x48 --frames 5 --pass 1 --stats "$T/full" "$T/a.zkt"
expect 1 "writing $T/full.yuv failed: No space left on device" "$enc" --size 64x48 --frames 5 --recon "$T/full.yuv" "$T/a.zkt"
expect 1 "$T/full: write failed: No space left on device" "$enc" --size 64x48 --frames 5 "$T/full"
expect 1 "cannot create $T/none/a.zkt" "$enc" --size 64x48 --frames 5 "$T/none/a.zkt"
expect 1 "is a folder" "$enc" --size 64x48 --input "$T" "$T/a.zkt"
head -c 100 /dev/zero > "$T/short.yuv"
expect 1 "holds no whole 64x48 frame" "$enc" --size 64x48 --input "$T/short.yuv" "$T/a.zkt"

expect 0 "5 frames" "$enc" --size 64x48 --frames 5 "$T/a.zkt"
expect 1 "writing $T/full.yuv failed: No space left on device" "$dec" "$T/a.zkt" "$T/full.yuv"
expect 1 "cannot create $T/none/x.yuv" "$dec" "$T/a.zkt" "$T/none/x.yuv"
expect 1 "not a regular file" "$dec" /dev/zero "$T/x.yuv"
head -c 200 "$T/a.zkt" > "$T/cut.zkt"
expect 1 "frames written before it" "$dec" "$T/cut.zkt" "$T/x.yuv"
echo "vp6 tools: all cases pass"
