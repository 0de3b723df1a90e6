#!/usr/bin/env bash
# Installs every Debian package the build, the tools and the tests need.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
pkgs=$(cat "$here"/.ci/packages/*.txt | sed 's/#.*//' | tr -s ' \n' ' ')
missing=()
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The machine's own services are left as they are: a system nginx that the package starts keeps
# serving, since the tests start nginx of their own on free loopback ports.
