# Project-wide compile options and helpers for modules, tests, tools and fuzz targets.

add_compile_options(-Wall -Wextra)
if(VTL_WERROR)
  add_compile_options(-Werror)
  # GCC 12 at -O3 reports impossible sizes inside the standard library's string and
  # vector copies (its flow analysis loses the bounds after inlining); keep those
  # as warnings so a Release build with warnings as errors still builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<CONFIG:Release>:-Wno-error=restrict> $<$<CONFIG:Release>:-Wno-error=array-bounds>
                        $<$<CONFIG:Release>:-Wno-error=stringop-overflow> $<$<CONFIG:Release>:-Wno-error=stringop-overread>)
  endif()
endif()
# The linker (passed to -fuse-ld): lld links the test programs, large with their line tables
# and sanitizer code, several times faster than the default linker. Empty: the compiler's own.
set(VTL_LINKER "" CACHE STRING "Linker for -fuse-ld (lld, gold; empty: the compiler's default)")
if(VTL_LINKER)
  add_link_options(-fuse-ld=${VTL_LINKER})
endif()
# lld links on as many threads as the machine has cores; a build that runs as many jobs as it
# has cores gains no time from that and loses processor time to the threads' coordination
# (about a third of a test program's link). The test script links on one thread each.
set(VTL_LINKER_THREADS "" CACHE STRING "Threads per link with lld (empty: lld's default, all cores)")
if(VTL_LINKER STREQUAL "lld" AND VTL_LINKER_THREADS)
  add_link_options(-Wl,--threads=${VTL_LINKER_THREADS})
endif()
# Programs linked at a fixed address start quicker: a position-independent program has every
# pointer in its data relocated at each start, and the sanitizers' check records make that a
# million pointers in a test program, some tenths of a second for each of the suite's thousand
# test processes. The test script links so; the default stays the compiler's.
option(VTL_NO_PIE "Link programs at a fixed address (not position-independent)" OFF)
if(VTL_NO_PIE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
# A float converted to an integer type it does not fit is undefined. Clang's -fsanitize=undefined
# checks it; g++ leaves it out of that group and checks it only when named.
option(VTL_SANITIZE_FLOAT_CAST "Also check float-to-integer conversions that overflow (with VTL_SANITIZE)" ON)
if(VTL_SANITIZE)
  set(vtl_ubsan undefined)
  if(VTL_SANITIZE_FLOAT_CAST)
    set(vtl_ubsan undefined,float-cast-overflow)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=float-cast-overflow)
  endif()
  add_compile_options(-fsanitize=address,${vtl_ubsan} -fno-omit-frame-pointer -fno-sanitize-recover=${vtl_ubsan})
  add_link_options(-fsanitize=address,${vtl_ubsan})
endif()
if(VTL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VTL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VTL_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Every library is compiled with the fuzzer's coverage instrumentation, so a fuzz target is
  # steered by the branches it reaches in the code under test, not only in its own harness;
  # the sanitizers turn what it finds there into crashes. Only the fuzz targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# `cmake --install` lays the programs out as the build's bin/ holds them: the programs find
# their files beside themselves (the resource library, the timecode/ plug-in folder, the
# presets, conf/ and help/), so they all go into one program folder.
include(GNUInstallDirs)
set(VTL_INSTALL_DIR ${CMAKE_INSTALL_BINDIR} CACHE STRING "Program folder under the installation prefix")

# Every library and program is compiled in batches of its sources (a unity build): each source
# spends most of its compile on the same standard, FFmpeg and GoogleTest headers and the same
# template instances, which a batch compiles once. A source's helpers in an anonymous namespace
# therefore share that namespace with the other sources of its batch: give them names of their
# own, or set SKIP_UNITY_BUILD_INCLUSION on a source that cannot. -DCMAKE_UNITY_BUILD=OFF
# compiles source by source (quicker to rebuild after touching one file).
set(CMAKE_UNITY_BUILD ON CACHE BOOL "Compile each target's sources in batches")
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
# g++ warns when a class uses a type from an anonymous namespace of an included file; that
# warning is meant for headers, and a batch includes its sources (test programs are always
# built in batches, see below).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
# The window layer's controls add a Create of their own beside the window's, as the window
# classes they stand for do; g++'s -Wall leaves this warning out and so does clang here.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-overloaded-virtual)
endif()

# The ThreadSanitizer build runs only the tests of the threaded modules, named by their CTest
# labels (scripts/test.sh sets the list). The target tsan_tests builds every test program one
# of whose tests carries such a label, and through them the helpers and plug-ins they depend
# on, so a new test program under one of these labels is built without being listed anywhere.
set(VTL_TSAN_LABELS "" CACHE STRING "CTest labels whose test programs the target tsan_tests builds")
# Test programs with one of these labels stay out of tsan_tests even when they carry one of the
# labels above (the script says why for each).
set(VTL_TSAN_SKIP_LABELS "session_matrix;fuzz" CACHE STRING "CTest labels whose test programs the target tsan_tests leaves out")
# The test script splits the suite between its builds by CTest label: the normal build runs
# the end-to-end tests, the AddressSanitizer build all the others. Each build then compiles
# only the test programs whose tests it runs (the others stay out of the default target, so
# they are still built on request): the test programs are most of the tree's compile. Both
# take a regular expression matched against each label of a program's tests the way
# `ctest -L` matches it; empty means no filter.
set(VTL_TEST_PROGRAMS_ONLY "" CACHE STRING
    "Leave out of the default target every test program none of whose labels matches this regular expression")
set(VTL_TEST_PROGRAMS_SKIP "" CACHE STRING
    "Leave out of the default target every test program one of whose labels matches this regular expression")

# In the sanitizer builds a test program's own sources are compiled without optimisation: the
# code they check is in the libraries, which keep the build's level, and the GoogleTest and
# GoogleMock templates every test source instantiates take most of the build's time to optimise
# (about half of each test source's compile). The normal build keeps its level everywhere, so
# the warnings that only optimisation finds still cover the tests.
#
# Every test program is also built in batches of its sources (a unity build): each test source
# spends seconds on the same GoogleTest and GoogleMock headers and the same template instances,
# which a batch compiles once. A test source's helpers in an anonymous namespace therefore share
# that namespace with the other sources of its batch: give them names of their own, or set
# SKIP_UNITY_BUILD_INCLUSION on a source that cannot. They stay in batches when the rest of
# the tree is built source by source, unless VTL_TEST_UNITY is off: the test script's clang
# AddressSanitizer build compiles every source alone, as the check that each compiles on its own.
#
# With VTL_TEST_PCH every test source (or batch) starts from one precompiled copy of the
# GoogleTest and GoogleMock headers, parsed once for the whole tree instead of once per batch.
# The test script turns it on; it is off by default because ccache does not cache compiles that
# use a precompiled header unless told to be sloppy about it.
option(VTL_TEST_PCH "Compile the test programs with one shared precompiled GoogleTest header" OFF)
option(VTL_TEST_UNITY "Compile the test programs in batches even when the rest is not" ON)
function(vtl_test_program_options target)
  if(VTL_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(VTL_SANITIZE OR VTL_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(VTL_TEST_PCH)
    if(NOT TARGET vtl_test_pch)
      # A program (not a library), so that the header is compiled as position-independent
      # executable code like the programs that use it: g++ refuses a precompiled header built
      # with other code-model options.
      add_executable(vtl_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
      target_link_libraries(vtl_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
      target_precompile_headers(vtl_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      if(VTL_SANITIZE OR VTL_TSAN)
        target_compile_options(vtl_test_pch PRIVATE -O0)
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM vtl_test_pch)
  endif()
endfunction()

# In the AddressSanitizer build the libraries that only wire things together (the session
# engine, the multiplexer, the media graph, the window layer's system side, the profile reader,
# the RTMP client, the windowed program's settings and main window, the console's own code, the
# launcher, the timecode plug-in) are compiled without optimisation too, and so are the
# programs' own sources below (tools, fuzz harnesses): the tests spend little of their time in
# that code. The code the tests run hard keeps the build's level: the VP6 and MP3 codecs,
# Nellymoser, the capture devices (AAC, DV, test pattern), the filter kit's kernels and scalers,
# the renderers, and the window layer's painting (its device context fills pixel by pixel, and
# the look's controls paint through it; unoptimised, the window layout tests took four times as
# long). The sanitizers check no less without optimisation (at -O1
# some checked loads and stores are optimised away). A name missing from the tree is reported,
# so the list follows renames. The ThreadSanitizer build keeps its level everywhere: its
# tests' time is in the threads of these very libraries.
set(VTL_SANITIZE_UNOPTIMISED
    engine zktmuxlib zktmux_reader zktmux_factory profile rtmp h264_impl mp3filter_impl
    platform_dshow_impl platform_win platform_log platform_afx_ole platform_corbrin
    gui_settings gui_settings_host gui_settings_pages gui_main gui_app VantrelLOC
    console_services console_program launcher TimeCode Quillet)
function(vtl_sanitize_unoptimised)
  if(NOT VTL_SANITIZE)
    return()
  endif()
  foreach(t IN LISTS VTL_SANITIZE_UNOPTIMISED)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -O0)
    else()
      message(AUTHOR_WARNING "VTL_SANITIZE_UNOPTIMISED names ${t}, which is no target")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vtl_sanitize_unoptimised)

# Remembers a test program and the labels its own registration gives its tests.
function(vtl_register_test_program target)
  set_property(GLOBAL APPEND PROPERTY VTL_TEST_PROGRAMS ${target})
  set_property(TARGET ${target} PROPERTY VTL_TEST_LABELS ${ARGN})
endfunction()

# Labels a folder gives its tests: its own LABELS and those of every folder above it.
function(vtl_folder_labels dir out)
  set(labels)
  while(dir)
    get_property(l DIRECTORY ${dir} PROPERTY LABELS)
    list(APPEND labels ${l})
    get_property(dir DIRECTORY ${dir} PROPERTY PARENT_DIRECTORY)
  endwhile()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# True in `out` when one of `labels` matches `regex`, as `ctest -L` would select it.
function(vtl_labels_match labels regex out)
  set(match FALSE)
  foreach(l IN LISTS labels)
    if(l MATCHES "${regex}")
      set(match TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${match} PARENT_SCOPE)
endfunction()

# Run once every folder is read: folder labels may be set after a folder's first test.
function(vtl_define_tsan_tests)
  add_custom_target(tsan_tests)
  get_property(programs GLOBAL PROPERTY VTL_TEST_PROGRAMS)
  foreach(t IN LISTS programs)
    get_property(labels TARGET ${t} PROPERTY VTL_TEST_LABELS)
    get_property(dir TARGET ${t} PROPERTY SOURCE_DIR)
    vtl_folder_labels(${dir} folder_labels)
    list(APPEND labels ${folder_labels})
    # A program of the product that tests also run stays in the default target:
    # `cmake --install` lays out every such program, built or not.
    get_property(installed TARGET ${t} PROPERTY VTL_INSTALLED)
    if(VTL_TEST_PROGRAMS_ONLY AND NOT installed)
      vtl_labels_match("${labels}" "${VTL_TEST_PROGRAMS_ONLY}" match)
      if(NOT match)
        set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL TRUE)
      endif()
    endif()
    if(VTL_TEST_PROGRAMS_SKIP AND NOT installed)
      vtl_labels_match("${labels}" "${VTL_TEST_PROGRAMS_SKIP}" match)
      if(match)
        set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL TRUE)
      endif()
    endif()
    # Whole sessions checked with ffmpeg and the fuzz corpora are not run under ThreadSanitizer
    # (see scripts/test.sh).
    set(skip FALSE)
    foreach(l IN LISTS labels)
      if(l IN_LIST VTL_TSAN_SKIP_LABELS)
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    foreach(l IN LISTS labels)
      if(l IN_LIST VTL_TSAN_LABELS)
        add_dependencies(tsan_tests ${t})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER CALL vtl_define_tsan_tests)

# vtl_add_gtest(<module> SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK <name>] [RUN_SERIAL]
#               [TIMEOUT <seconds>])
# One gtest binary per module, named <module>_tests, labelled with the module name
# (LABELS adds labels to every test of the calling folder). Each test may run 300 seconds
# unless TIMEOUT says otherwise.
function(vtl_add_gtest module)
  cmake_parse_arguments(A "RUN_SERIAL" "NAME;RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_NAME)
    set(A_NAME ${module}_tests)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests that must not run beside each other (they share a machine-wide resource) name it.
  set(lock)
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  # Tests that need the whole machine in real time (a live session that must keep up with its
  # camera) run with no other test beside them.
  if(A_RUN_SERIAL)
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  vtl_test_program_options(${A_NAME})
  vtl_register_test_program(${A_NAME} ${module})
  # A list cannot pass through the discovered tests' properties, so further labels are
  # given to every test of the calling folder.
  if(A_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${A_LABELS})
  endif()
  # Whole sessions (label e2e) are one CTest test per test, so that sessions paced by real time
  # run side by side. Every other program is one CTest test per suite, named
  # <program>/<suite>: a test process has a fixed cost of its own (loading the program's
  # libraries, and under the sanitizers their shadow memory and the leak check at exit) that
  # is often most of a test's time, and a suite's tests share it. gtest runs each test of a
  # suite on a fresh fixture; a failure's output names the test.
  vtl_folder_labels(${CMAKE_CURRENT_SOURCE_DIR} folder_labels)
  if(module STREQUAL "e2e" OR "e2e" IN_LIST folder_labels)
    gtest_discover_tests(${A_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${module}" TIMEOUT ${A_TIMEOUT} ${lock})
  else()
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_suites.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VTL_PROGRAM [==[$<TARGET_FILE:${A_NAME}>]==])
set(VTL_PROGRAM_NAME ${A_NAME})
set(VTL_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(VTL_LABELS ${module})
set(VTL_TIMEOUT ${A_TIMEOUT})
set(VTL_PROPERTIES ${lock})
include([==[${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endif()
endfunction()

# vtl_add_tool(<name> SOURCES ... LIBS ...): a command-line tool built into build/bin.
# A program of the product: built into bin/ and installed into the program folder.
function(vtl_add_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(VTL_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${VTL_INSTALL_DIR})
  # Installed: stays in every build's default target even where tests run it (see below).
  set_property(TARGET ${name} PROPERTY VTL_INSTALLED TRUE)
endfunction()

# vtl_add_fuzzer(<name> SOURCE <file> CORPUS <dir> LIBS ... LABEL <module>)
# Always builds <name>_replay (runs LLVMFuzzerTestOneInput over every corpus file) and
# registers it with CTest. With VTL_FUZZ (clang), also builds the libFuzzer binary <name>;
# the target `fuzzers` builds all of them. A clang sanitizer build (the test script's) builds
# the same libFuzzer binaries, on libraries without the coverage instrumentation, and CTest runs
# each a bounded number of times from its corpus (fuzz_run.<name>): the fuzzers the README
# names keep building and running, at the cost of a harness and a link each.
if(VTL_FUZZ OR (VTL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  set(VTL_FUZZERS ON)
  add_custom_target(fuzzers)
else()
  set(VTL_FUZZERS OFF)
endif()
function(vtl_add_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS;LABEL" "LIBS" ${ARGN})
  # The replaying main is compiled once for every replay program (its file system and stream
  # headers cost seconds a compile).
  if(NOT TARGET vtl_fuzz_replay_main)
    add_library(vtl_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    if(VTL_SANITIZE)
      target_compile_options(vtl_fuzz_replay_main PRIVATE -O0)
    endif()
  endif()
  add_executable(${name}_replay ${A_SOURCE})
  target_link_libraries(${name}_replay PRIVATE vtl_fuzz_replay_main ${A_LIBS} Threads::Threads)
  if(VTL_SANITIZE)
    target_compile_options(${name}_replay PRIVATE -O0)
  endif()
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${A_CORPUS})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz;${A_LABEL}" TIMEOUT 300)
  vtl_register_test_program(${name}_replay fuzz ${A_LABEL})
  if(VTL_FUZZERS)
    add_executable(${name} ${A_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${name})
  endif()
  if(VTL_FUZZERS AND NOT VTL_FUZZ)
    # What the fuzzer finds new goes to a folder of the build (libFuzzer writes to the first
    # corpus folder it is given), never into the source tree's corpus.
    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_found)
    add_test(NAME fuzz_run.${name}
             COMMAND sh -c "rm -rf '${found}' && mkdir -p '${found}' && exec \"$0\" -runs=500 -seed=1 \
                            -print_final_stats=0 '${found}' '${A_CORPUS}'" $<TARGET_FILE:${name}>)
    set_tests_properties(fuzz_run.${name} PROPERTIES LABELS "fuzz;${A_LABEL}" TIMEOUT 300)
  endif()
endfunction()
