# Run after a test executable is linked (cmake -P): lists its suites and
# writes a ctest file that registers one test per suite, run as one process
# with --gtest_filter=Suite.* (the largest suites in a few parts). Starting a sanitizer-built executable of a few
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

# A suite of more than kShardAbove tests runs as several processes of at most
# kShardSize tests each, named "<area>.<Suite>.<k>": the longest suites (a few
# seconds per test against peers and timers) otherwise end a parallel run
# minutes after everything else, with the cores idle.
set(kShardAbove 19)
set(kShardSize 10)

set(content "")
set(count 0)
set(suites "")
foreach(line IN LISTS lines)
  # Suites start at the first column and end in a dot, before any comment
  # such as "# TypeParam = int"; their tests are indented, and may carry a
  # comment such as "# GetParam() = 3".
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND suites "${suite}")
    set(tests_${key} "")
  elseif(line MATCHES "^  ([^ #]+)" AND DEFINED key)
    list(APPEND tests_${key} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  set(props "LABELS \"${AREA}\" WORKING_DIRECTORY \"${WORKDIR}\"")
  if(SERIAL_ALL OR suite MATCHES "Serial$")
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  if(LOCK)
    string(APPEND props " RESOURCE_LOCK \"${LOCK}\"")
  endif()
  list(LENGTH tests_${key} n)
  if(n GREATER kShardAbove)
    set(shard 0)
    set(filter "")
    set(in_shard 0)
    foreach(test IN LISTS tests_${key})
      if(filter STREQUAL "")
        set(filter "${test}")
      else()
        string(APPEND filter ":${test}")
      endif()
      math(EXPR in_shard "${in_shard} + 1")
      if(in_shard EQUAL kShardSize)
        math(EXPR shard "${shard} + 1")
        string(APPEND content
          "add_test(\"${AREA}.${suite}.${shard}\" \"${EXE}\" \"--gtest_filter=${filter}\")\n"
          "set_tests_properties(\"${AREA}.${suite}.${shard}\" PROPERTIES ${props})\n")
        set(filter "")
        set(in_shard 0)
      endif()
    endforeach()
    if(NOT filter STREQUAL "")
      math(EXPR shard "${shard} + 1")
      string(APPEND content
        "add_test(\"${AREA}.${suite}.${shard}\" \"${EXE}\" \"--gtest_filter=${filter}\")\n"
        "set_tests_properties(\"${AREA}.${suite}.${shard}\" PROPERTIES ${props})\n")
    endif()
  else()
    string(APPEND content
      "add_test(\"${AREA}.${suite}\" \"${EXE}\" \"--gtest_filter=${suite}.*\")\n"
      "set_tests_properties(\"${AREA}.${suite}\" PROPERTIES ${props})\n")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test suite")
endif()
file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
