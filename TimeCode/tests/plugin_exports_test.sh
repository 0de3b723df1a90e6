#!/usr/bin/env bash
# The plug-in lies in the "timecode" folder beside the programs and exports only its entry.
set -euo pipefail
plugin=$1
[ "$(basename "$(dirname "$plugin")")" = timecode ] || { echo "not in a timecode folder: $plugin"; exit 1; }
exports=$(nm -D --defined-only "$plugin" | awk '$2 ~ /^[TtWiDdBbVvRr]$/ {print $2, $3}')
[ "$exports" = "T PrepareTimecodeReaderInstance" ] || { echo "exports:"; echo "$exports"; exit 1; }
echo "1 passed, 0 failed"
