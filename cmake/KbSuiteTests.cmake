# Run after a test executable is linked (cmake -P): lists its suites and
# writes a ctest file that registers one test per suite, run as one process
# with --gtest_filter=Suite.*. Starting a sanitizer-built executable of a few
# hundred megabytes costs a tenth to a third of a second of CPU; one start
# per suite rather than per test saves most of that.
#
# Inputs (-D): EXE, OUT, AREA (the label), WORKDIR, SERIAL_ALL (TRUE: every
# suite runs alone), LOCK (a RESOURCE_LOCK name or empty).
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${status}):\n${listing}\n${listing_err}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(count 0)
foreach(line IN LISTS lines)
  # Suites start at the first column and end in a dot, before any comment
  # such as "# TypeParam = int"; their tests are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(props "LABELS \"${AREA}\" WORKING_DIRECTORY \"${WORKDIR}\"")
    if(SERIAL_ALL OR suite MATCHES "Serial$")
      string(APPEND props " RUN_SERIAL TRUE")
    endif()
    if(LOCK)
      string(APPEND props " RESOURCE_LOCK \"${LOCK}\"")
    endif()
    string(APPEND content
      "add_test(\"${AREA}.${suite}\" \"${EXE}\" \"--gtest_filter=${suite}.*\")\n"
      "set_tests_properties(\"${AREA}.${suite}\" PROPERTIES ${props})\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test suite")
endif()
file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
