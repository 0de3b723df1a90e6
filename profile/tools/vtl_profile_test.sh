#!/bin/sh
# vtl-profile check against careless and hostile input: a profile with many metadata entries
# (read and printed in linear time; the time-outs only catch a hang), control characters in
# values (shown escaped, the output never cut short), and input that is not a profile at all
# (a device, a folder, a FIFO without a writer, a huge sparse file, bytes that are not XML).
# usage: vtl_profile_test.sh VTL_PROFILE TESTDATA_DIR
set -u
tool=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

awk 'BEGIN { printf "<?xml version=\"1.0\"?>\n<vantrel_profile><metadata>";
             for (i = 0; i < 100000; ++i) printf "<entry><key>k%d</key><value>v</value></entry>", i;
             printf "<entry><key>k7</key><value>again</value></entry></metadata></vantrel_profile>\n" }' > "$work/many.xml"
timeout 240 "$tool" check "$work/many.xml" > "$work/many.out" 2>&1 || fail "many entries: exit $?"
[ "$(grep -c '<key>k' "$work/many.out")" = 100000 ] || fail "many entries: not every entry printed"
grep -q 'Invalid metadata item/items  "k7" given' "$work/many.out" || fail "many entries: the duplicate is not named"

timeout 60 "$tool" check "$data/control_chars.xml" > "$work/ctl.out" 2>&1 || fail "control characters: exit $?"
grep -q '<value>before\\x00after</value>' "$work/ctl.out" || fail "a NUL cut the output short"
grep -q '<value>red\\x1b\[31mtext\\x9b2J</value>' "$work/ctl.out" || fail "control characters not escaped"
grep -q '</vantrel_profile>' "$work/ctl.out" || fail "output cut short"
if LC_ALL=C grep -q "$(printf '\033')" "$work/ctl.out"; then fail "a raw escape reached the output"; fi

# Not a profile file at all: read as every program reads a profile, so a device, a folder and a
# FIFO nobody writes to are refused at once (the time-out only catches a hang) and a huge file
# is refused by its size.
truncate -s 8G "$work/sparse.xml"
mkdir "$work/folder.xml"
mkfifo "$work/fifo.xml"
for input in /dev/zero "$work/folder.xml" "$work/fifo.xml" "$work/sparse.xml"; do
  timeout 60 "$tool" check "$input" > "$work/bad.out" 2>&1
  rc=$?
  [ $rc = 1 ] || fail "$input: exit $rc"
  case $input in
    */sparse.xml) grep -q "is larger than 64 MiB; it is not read." "$work/bad.out" || fail "$input: no clear message" ;;
    *) grep -q 'The application cannot find the specified profile.' "$work/bad.out" || fail "$input: no clear message" ;;
  esac
done
printf 'PK\003\004 not xml' > "$work/zip.xml"
timeout 60 "$tool" check "$work/zip.xml" > "$work/bad.out" 2>&1
[ $? = 1 ] || fail "not xml: exit status"
grep -q 'not a valid Vantrel profile' "$work/bad.out" || fail "not xml: no clear message"
echo "vtl-profile check: all cases pass"
