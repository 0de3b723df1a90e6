#!/bin/sh
# scripts/install-deps.sh installs packages and nothing else: on a machine whose nginx (or any
# other service) serves, the script leaves it running. The package tools and the service
# managers are stand-ins that record their calls; every package reads as installed once, then
# as missing, so both ways through the script run.
# usage: install_deps_test.sh SOURCE_DIR
set -u
SRC=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; cat "$T/calls" 2>/dev/null; exit 1; }
mkdir "$T/bin"
for tool in systemctl service pkill killall kill nginx update-rc.d invoke-rc.d sudo apt-get; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$T" > "$T/bin/$tool"
done
printf '#!/bin/sh\n[ -e "%s/missing" ] || printf "install ok installed"\n' "$T" > "$T/bin/dpkg-query"
chmod +x "$T/bin"/*
for state in installed missing; do
  [ $state = missing ] && touch "$T/missing"
  : > "$T/calls"
  PATH="$T/bin:$PATH" bash "$SRC/scripts/install-deps.sh" > "$T/out" 2>&1 || { cat "$T/out"; fail "packages $state: the script failed"; }
  if grep -v -e '^apt-get ' -e '^sudo apt-get ' "$T/calls" | grep -q .; then
    fail "packages $state: the script touched something besides the package tools"
  fi
  if [ $state = missing ]; then grep -q "apt-get .*install" "$T/calls" || fail "packages missing: nothing installed"; fi
done
echo "install-deps: leaves the machine's services alone"
