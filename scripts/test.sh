#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, then one AddressSanitizer +
# UndefinedBehaviorSanitizer build of the same suite (optimised lightly so it stays quick),
# then a ThreadSanitizer build of the tests of the modules that run threads of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTL_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_SANITIZE=ON -DVTL_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE "e2e|bench"

# ThreadSanitizer: the labels of the modules with threads of their own (add engine and console
# here once they have tests). Tests that run the MP3 encoder's OpenMP loops cannot be checked
# this way: the system's libgomp is not built with ThreadSanitizer, which then cannot see its
# barriers and reports every shared array as a race. Only the programs behind these labels are
# built (target tsan_tests); the same labels must list the same tests as in the full build
# above, so a test program the target missed fails here instead of being skipped.
tsan_labels=(platform rtmp publishing zktmux)
tsan_regex="^($(IFS='|'; echo "${tsan_labels[*]}"))\$"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_TSAN=ON -DVTL_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DVTL_TSAN_LABELS="$(IFS=';'; echo "${tsan_labels[*]}")"
cmake --build build-tsan -j"$jobs" --target tsan_tests
list_tests() { ctest --test-dir "$1" -N -L "$tsan_regex" | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p' | sort; }
if ! diff <(list_tests build) <(list_tests build-tsan); then
  echo "ThreadSanitizer build: the tests above differ from the full build's (a test program not built?)" >&2
  exit 1
fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L "$tsan_regex"
