#!/usr/bin/env bash
# Builds and runs the whole test suite, every test once: the whole suite (but the end-to-end tests)
# in an AddressSanitizer + UndefinedBehaviorSanitizer build (the code the tests run hard optimised
# lightly so they stay quick, the rest not at all so it compiles quicker, see cmake/Vantrel.cmake),
# the end-to-end tests (whole sessions against real peers, too slow under the sanitizers) in a
# normal optimised build, then the tests of the modules that run threads of their own once more in a
# ThreadSanitizer build. Clang compiles every source on its own with warnings as errors: the
# AddressSanitizer build is clang's and compiles source by source, and what it does not compile (the
# end-to-end tests, the benchmarks) clang checks alone (syntax only). Each build compiles only the
# test programs whose tests it runs (cmake/Vantrel.cmake picks them by label, so a new test program
# needs no listing here);
# the normal build still builds all the rest, benchmarks included (they must keep compiling,
# and its optimisation finds warnings the others miss); the sanitizer builds leave the
# benchmark programs out (no test runs them) and keep line tables only (-g1),
# enough for the sanitizers' stack traces; the normal build has no debug information (nothing
# there prints a stack trace). The normal and ThreadSanitizer builds (g++) compile their targets
# in batches of sources (a unity build, see cmake/Vantrel.cmake); every build compiles its test
# programs from one precompiled GoogleTest header,
# links with lld on one thread a link (the build's jobs already fill the cores; lld's own threads
# cost processor time for nothing), and links its programs at a fixed address
# (VTL_NO_PIE: each of the suite's thousand test processes starts quicker). Each phase's wall and
# processor time is printed at its end and again in a summary, so the phase that grows is plain
# to see.
#
# The end-to-end tests spend most of their time waiting on real time (peers starting, sessions
# paced by their cameras, a congested link draining for minutes), so the AddressSanitizer build
# and then the clang check compile beside them at idle scheduling priority: they take only the
# processor time the tests leave unused, so a session that must keep up with real time is never
# starved by them. Nothing
# compiles beside the sanitizer test phases: on two cores, screen tests failed with a build
# there.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Test phases run more tests than cores: many tests spend seconds waiting on real time (a peer
# starting, a stream paced at its own rate), and a core left idle then is time lost. The
# sanitizer builds' tests are mostly busy, so they go over by half, the normal ones by double.
test_jobs=$((jobs * 2))
san_test_jobs=$((jobs + (jobs + 1) / 2))

# Sets `cpu` to the processor time (user + system, seconds) of the commands this shell has run
# so far. `times` must run in this shell: a command substitution's subshell has no children yet.
cpu_file=$(mktemp)
summary_file=$(mktemp)
children_cpu() {
  times >"$cpu_file"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%.0f", s }' "$cpu_file")
}
# Runs a phase in a subshell of its own, whose `times` then counts that phase's commands only
# (a phase running beside it in the background is not counted in, whenever it ends), and prints
# its wall and processor time when it ends (failed or not), adding them to the summary.
phase() {
  (
    name=$1
    shift
    start=$SECONDS
    trap 'children_cpu
          printf -v line "%-12s %5d s wall %6d s CPU" "$name" $((SECONDS - start)) "$cpu"
          echo "$line" >>"$summary_file"
          echo "== $line"' EXIT
    "$@"
  )
}
# Starts phases in the background at idle scheduling priority (the programs they start inherit
# it): they get only the processor time the phase in the foreground leaves unused. It runs in a
# process group of its own, so that a failure elsewhere ends it (see `cleanup`). `join` waits
# for it and fails when it failed.
beside_pid=
beside() {
  set -m
  (
    chrt --idle -p 0 $BASHPID >/dev/null || renice -n 19 -p $BASHPID >/dev/null
    "$@"
  ) &
  beside_pid=$!
  set +m
}
join() {
  local pid=$beside_pid
  wait "$pid"
  beside_pid=
}
cleanup() {
  if [[ -n $beside_pid ]]; then
    kill -- -"$beside_pid" 2>/dev/null || true
    wait "$beside_pid" 2>/dev/null || true
  fi
  rm -f "$cpu_file" "$summary_file" "${alsa_conf:-}"
}
trap cleanup EXIT

# The tests the AddressSanitizer phase leaves out, and only those (see below).
split_labels="e2e|bench"
# Normal build: everything but the test programs the AddressSanitizer phase runs (it compiles
# them itself, and they are most of the tree), benchmarks included (they must keep compiling).
normal_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTL_WERROR=ON -DVTL_LINKER=lld -DVTL_LINKER_THREADS=1 -DVTL_NO_PIE=ON -DVTL_TEST_PCH=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
    -DVTL_TEST_PROGRAMS_ONLY="$split_labels" -DVTL_TEST_PROGRAMS_SKIP=
  cmake --build build -j"$jobs"
}
# The house layout (.clang-format) on every C and C++ source and header the tree tracks: one
# laid out otherwise fails here, before anything is built (it takes seconds). The codecs' data
# tables (*.inc) keep the layout of the tables they were typed from.
format_check() {
  git ls-files -z '*.cpp' '*.cc' '*.h' '*.hpp' | xargs -0 clang-format --dry-run --Werror
}
phase "format" format_check
phase "build" normal_build

# The AddressSanitizer build is clang's, source by source, warnings as errors: it is then also
# the check that each source compiles on its own (in a batch of sources, one that leans on
# another's include or helper, or a declaration nothing uses, goes unseen; clang also warns where
# g++ does not), at the cost of the sanitizer build alone. Clang's -fsanitize=undefined also
# checks float-to-integer conversions that overflow (g++'s leaves that out). The test programs
# of the normal phase's tests are left out.
asan_build() {
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_SANITIZE=ON -DVTL_SANITIZE_FLOAT_CAST=ON \
    -DVTL_BENCH=OFF -DVTL_WERROR=ON -DVTL_LINKER=lld -DVTL_LINKER_THREADS=1 -DVTL_NO_PIE=ON -DVTL_TEST_PCH=ON \
    -DCMAKE_UNITY_BUILD=OFF -DVTL_TEST_UNITY=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DVTL_TEST_PROGRAMS_ONLY= -DVTL_TEST_PROGRAMS_SKIP="$split_labels"
  cmake --build build-asan -j"$jobs"
}
# Clang, source by source, for the sources the AddressSanitizer build did not compile (the
# end-to-end tests and the benchmarks): each alone, syntax only, with its target's flags and
# warnings as errors (scripts/clang_check.py); it prints its cost and its slowest sources.
clang_check() {
  CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_WERROR=ON \
    -DCMAKE_UNITY_BUILD=OFF -DVTL_TEST_PCH=ON -DVTL_TEST_PROGRAMS_ONLY= -DVTL_TEST_PROGRAMS_SKIP= >/dev/null
  cmake --build build-clang --target vtl_test_pch
  python3 scripts/clang_check.py build-clang "$jobs" --compiled build-asan
}
# The house's clang-tidy checks (.clang-tidy) on the non-test sources, each with its target's
# flags from the clang configuration's compilation database, every finding an error
# (scripts/tidy_check.py): on those whose translation unit changed since the last commit at
# which the whole tree passed (scripts/tidy_baseline; every source when the checks or the
# build's flags changed since), since the whole tree costs some forty minutes of processor time.
tidy_check() {
  python3 scripts/tidy_check.py build-clang "$jobs" --since-baseline
}
# The test programs the normal build left out, as the default configuration compiles them: in
# the same batches of sources, syntax only (scripts/batch_check.py). The normal build is the
# default configuration in all but that, so together they compile what the README's build does.
batch_check() {
  python3 scripts/batch_check.py build "$jobs"
}
beside_phases() {
  phase "batch check" batch_check
  phase "asan build" asan_build
  phase "clang check" clang_check
  phase "clang-tidy" tidy_check
}
beside beside_phases
phase "test" ctest --test-dir build --output-on-failure -j"$test_jobs" -L "$split_labels"
join

# Each build lists the tests of the programs it left out as one placeholder each
# (<program>_NOT_BUILT). Every test either build lists must run in one of the two phases: a
# test that only one build has could fall in the other's half and run nowhere, and a program
# neither build compiled would leave only placeholders.
list_tests() { ctest --test-dir "$1" -N "${@:2}" | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p' | sort -u; }
real_tests() { list_tests "$@" | grep -v '_NOT_BUILT$' || true; }
placeholders() { list_tests "$@" | grep '_NOT_BUILT$' || true; }
not_built=$(comm -12 <(placeholders build) <(placeholders build-asan))
if [[ -n $not_built ]]; then
  echo "Test programs neither the normal nor the AddressSanitizer build compiled:" >&2
  echo "$not_built" >&2
  exit 1
fi
if placeholders build -L "$split_labels" | grep .; then
  echo "Normal build: the test programs above are not built, but their tests run there" >&2
  exit 1
fi
unrun=$(comm -23 <(sort -u <(real_tests build) <(real_tests build-asan)) \
                 <(sort -u <(list_tests build -L "$split_labels") <(real_tests build-asan -LE "$split_labels")))
if [[ -n $unrun ]]; then
  echo "Tests that neither the normal nor the AddressSanitizer phase would run:" >&2
  echo "$unrun" >&2
  exit 1
fi

# ThreadSanitizer: the labels of the modules with threads of their own, without the engine's
# session matrix (a dozen whole sessions checked with ffmpeg, far too slow under
# ThreadSanitizer; the in-process session tests cover the same threads). Of the windowed front
# end, the in-process tests (its models and the settings host on the real controller); its
# screen tests (gui.*) drive the whole windowed program on an X server, whose FLTK and X
# libraries are not instrumented, so they run in the AddressSanitizer phase only. The engine's
# sessions encode MP3, so the MP3 encoder's pipeline thread is checked with them. Only the
# programs behind these labels are built (target tsan_tests); the same labels must list the
# same tests as the two builds above together, so a test program the target missed fails here
# instead of being skipped. The fuzz corpora's replays (label fuzz) run one parser on one
# thread: the AddressSanitizer phase runs them, ThreadSanitizer would find nothing there.
tsan_labels=(platform aac rtmp publishing zktmux engine console gui filterkit_threads)
tsan_skip_labels=(session_matrix fuzz)
tsan_regex="^($(IFS='|'; echo "${tsan_labels[*]}"))\$"
tsan_skip_regex="^($(IFS='|'; echo "${tsan_skip_labels[*]}"))\$"
# Suites of those programs that start no thread (the AAC encoder and the test pattern painter
# called directly, the AMF0 reader) but are among the slowest under ThreadSanitizer: it has
# nothing to check there, and the AddressSanitizer phase runs them. The screen tests (gui.*)
# are left out as said above. The crash reporter's death tests crash one thread on purpose and
# look the crash's symbols up inside the signal handler (which allocates, under an alarm in case
# it hangs): ThreadSanitizer reports that call itself and ends the process before the record is
# written; the AddressSanitizer phase runs them.
tsan_skip_tests=('gui[.].*' aac_tests/AacStream aac_tests/AacRate platform_devices_tests/TestPatternPainter engine_tests/Amf0Reader
                 console_tests/CrashReporterDeath)
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_TSAN=ON -DVTL_BENCH=OFF -DVTL_WERROR=ON -DVTL_LINKER=lld -DVTL_LINKER_THREADS=1 -DVTL_NO_PIE=ON -DVTL_TEST_PCH=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DVTL_TSAN_LABELS="$(IFS=';'; echo "${tsan_labels[*]}")" -DVTL_TSAN_SKIP_LABELS="$(IFS=';'; echo "${tsan_skip_labels[*]}")"
  cmake --build build-tsan -j"$jobs" --target tsan_tests
}
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  phase "asan test" ctest --test-dir build-asan --output-on-failure -j"$san_test_jobs" -LE "$split_labels" -E '_NOT_BUILT$'
phase "tsan build" tsan_build
# Every program linking the real capture devices lists the machine's ALSA devices when it
# starts. Under ThreadSanitizer that costs up to seconds per test: the system's ALSA configuration
# loads its helper functions with some hundred dlopen calls, and ThreadSanitizer walks every
# loaded library (some thirty, a hundred in a program linking libavcodec) on each. The tests run with an ALSA
# configuration of no devices instead; a build machine has no sound card, so the listing is the
# same, and the tests of ALSA capture set a configuration of their own. CTest's first listing of
# the programs' tests (kept for the later runs) starts each of them too, so it gets the same.
alsa_conf=$(mktemp)
echo 'pcm.null { type null }' >"$alsa_conf"
if ! diff <(sort -u <(real_tests build -L "$tsan_regex" -LE "$tsan_skip_regex") <(real_tests build-asan -L "$tsan_regex" -LE "$tsan_skip_regex")) \
          <(ALSA_CONFIG_PATH=$alsa_conf list_tests build-tsan -L "$tsan_regex" -LE "$tsan_skip_regex"); then
  echo "ThreadSanitizer build: the tests above differ from the other builds' (a test program not built?)" >&2
  exit 1
fi
ALSA_CONFIG_PATH=$alsa_conf TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  phase "tsan test" ctest --test-dir build-tsan --output-on-failure -j"$san_test_jobs" -L "$tsan_regex" -LE "$tsan_skip_regex" \
  -E "^($(IFS='|'; echo "${tsan_skip_tests[*]}"))\$"

children_cpu
printf '%-12s %5d s wall %6d s CPU\n' "total" $SECONDS "$cpu" >>"$summary_file"
cat "$summary_file"
