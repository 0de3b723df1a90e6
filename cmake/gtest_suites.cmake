# Run by CTest when it starts (through the folder's TEST_INCLUDE_FILES): registers one test per
# GoogleTest suite of a test program, which runs that suite's tests in one process
# (--gtest_filter=<suite>.*), from the program's own list. Set by the caller: VTL_PROGRAM (its
# file), VTL_PROGRAM_NAME, VTL_WORKDIR, VTL_LABELS, VTL_TIMEOUT (per test), VTL_PROPERTIES
# (further test properties, as name-value pairs).
#
# A program not built (a build that left it out) is one placeholder test,
# <program>_NOT_BUILT, as for programs registered one test per test.
if(NOT EXISTS "${VTL_PROGRAM}")
  add_test("${VTL_PROGRAM_NAME}_NOT_BUILT" "${VTL_PROGRAM_NAME}_NOT_BUILT")
  return()
endif()
# The program's list is kept beside this file and asked again only when the program is newer
# than it (or as old: file times can be coarse). Every CTest run reads these files, also the
# listing-only runs (-N) that scripts/test.sh makes several of, and a sanitizer build's program
# takes most of a second just to start and end; the list only changes when the program does.
set(list_file "${VTL_WORKDIR}/${VTL_PROGRAM_NAME}.gtest_list")
if(EXISTS "${list_file}" AND NOT "${VTL_PROGRAM}" IS_NEWER_THAN "${list_file}")
  file(READ "${list_file}" listing)
else()
  execute_process(COMMAND "${VTL_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${VTL_WORKDIR}" TIMEOUT 60
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    # A program that cannot list its tests stops CTest, as GoogleTest's own discovery does.
    message(FATAL_ERROR "${VTL_PROGRAM_NAME} --gtest_list_tests failed (${result}):\n${listing}${errors}")
  endif()
  # Written whole under another name first: a CTest reading the folder at the same time sees
  # the old list or the new one.
  string(RANDOM LENGTH 8 tag)
  file(WRITE "${list_file}.${tag}" "${listing}")
  file(RENAME "${list_file}.${tag}" "${list_file}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    # Disabled tests and suites do not run under a filter; a suite of nothing else is left out.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      list(FIND suites "${suite}" known)  # CTest reads this with old policies: no IN_LIST
      if(known EQUAL -1)
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

foreach(suite IN LISTS suites)
  set(name "${VTL_PROGRAM_NAME}/${suite}")
  # The time-out only catches a hang: each test's own, for every test of the suite.
  math(EXPR timeout "${VTL_TIMEOUT} * ${count_${suite}}")
  if(timeout GREATER 1800)
    set(timeout 1800)
  endif()
  add_test("${name}" "${VTL_PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${VTL_WORKDIR}" LABELS "${VTL_LABELS}"
                       TIMEOUT ${timeout} ${VTL_PROPERTIES})
endforeach()
