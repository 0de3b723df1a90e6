# The common start of a screen test, sourced by its script right after reading its arguments:
#   . "$(dirname "$(readlink -f "$0")")/<up to the source root>/tests/x/screen_test.sh"
# It sets `here` (the script's folder), makes `work`, a scratch folder removed at exit (a script
# that has more to do at exit sets its own trap, which removes `work` as well), with a home
# folder `$work/home` for the programs, exports XWIN (the window search; xvfb_run.sh is beside
# it), points LeakSanitizer at the suppressions of the script's folder (lsan.supp) when there
# are some, and, when the script has set `shots` (its screenshot folder), makes that folder and
# makes `shots` absolute.
here=$(dirname "$(readlink -f "$0")")
root=$here
while [ ! -f "$root/tests/x/xwin.sh" ]; do
  [ "$root" != / ] || { echo "FAIL: no tests/x/xwin.sh above $here"; exit 1; }
  root=$(dirname "$root")
done
export XWIN="$root/tests/x/xwin.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
if [ -f "$here/lsan.supp" ]; then
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
fi
if [ -n "${shots:-}" ]; then
  mkdir -p "$shots"
  shots=$(readlink -f "$shots")
fi
