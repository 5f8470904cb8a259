# Our own code is built with warnings as errors; third-party headers come in as
# system includes and stay out of it.
function(kb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wimplicit-fallthrough)
  if(KB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # Two false reports of g++ 12 when it optimises (-O1 and up), off for those
    # versions only, so that later compilers still check:
    # - the sized delete of an Asio coroutine frame taken for a mismatch with
    #   the frame's own operator new, on every awaitable;
    # - a "maybe uninitialized" member of the alternative a std::variant (our
    #   Result) moves, which its constructor has always set;
    # - an out-of-bounds read or an overflow of the short-string buffer when a
    #   std::string is copied from a temporary or an array of strings and the
    #   copy is inlined (array-bounds, stringop-overflow), in tests and code
    #   alike; the sanitizer builds check those bounds at run time.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-maybe-uninitialized
                                             -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  if(KB_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence,
    # which Asio's headers use; it stays a warning so the build still shows it.
    target_compile_options(${target} PRIVATE -Wno-error=tsan)
  endif()
endfunction()

# Test code, where the whole program is built with AddressSanitizer and
# UndefinedBehaviorSanitizer: memory faults are still caught in it, while the
# undefined-behaviour checks stay on the code under test. Those checks were a
# third of a test unit's compile time, and test units are most of the build.
function(kb_test_code target)
  if(KB_SANITIZE AND NOT KB_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# One test executable per area: every *.cpp under <the calling folder>/<area>/
# (or the folder given with DIR, as cloud/tests does for its "cloud-" labels),
# registered with ctest under the area's label.
#
# Each suite is one ctest test named "<area>.<Suite>" (a suite of over 19
# tests is split into parts of ten, "<area>.<Suite>.<k>"). Suites that must not
# share the machine with other tests run alone (ctest's RUN_SERIAL):
#   - a suite whose name ends in "Serial" (`TEST(RingSerial, ...)`,
#     `TEST_F(RuntimeSerial, ...)`), in any area;
#   - every suite of the area with the SERIAL option: kb_test_area(runtime SERIAL).
#
# Tests that share a resource (a peer, a device) never run at the same time
# as each other, though they may run beside other areas' tests:
#   kb_test_area(pulse RESOURCE_LOCK pulse) puts every suite of the area under
#   ctest's RESOURCE_LOCK of that name.
# SOURCES adds files from outside the folder (another area's helpers).
set(KB_SUITE_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/KbSuiteTests.cmake")

function(kb_test_area area)
  cmake_parse_arguments(ARG "SERIAL" "DIR;RESOURCE_LOCK" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}/${area}")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs} ${ARG_SOURCES})
  kb_warnings(test_${area})
  kb_test_code(test_${area})
  # An area's test files compile together, up to eight per translation unit:
  # compiled one by one, each spent most of its time again on the same test,
  # JSON and Asio templates. Names private to a test file must therefore not
  # repeat within its area. g++ warns when a type of one file's anonymous
  # namespace is used by a template instantiated there, as if it came from a
  # header; in a unity file that is every test file.
  kb_unity_in_batches(test_${area} 8)
  target_link_libraries(test_${area} PRIVATE kb_test_support ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  # The test helpers' precompiled library headers (core/tests/support/common_headers.hpp):
  # the flags are the same, and the areas' own macros appear in no header it holds.
  # A flag that drifts apart would make g++ parse the headers again in silence.
  target_precompile_headers(test_${area} REUSE_FROM kb_test_support)
  target_compile_options(test_${area} PRIVATE -Winvalid-pch)
  if(ARG_SERIAL)
    set(others_serial TRUE)
  else()
    set(others_serial FALSE)
  endif()
  # One ctest test per suite, listed after each link (cmake/KbSuiteTests.cmake).
  # A suite runs as one process: starting one of these sanitizer-built
  # executables costs more CPU than most of their tests take.
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/test_${area}_suites.cmake")
  add_custom_command(TARGET test_${area} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DEXE=$<TARGET_FILE:test_${area}>" "-DOUT=${listed}" "-DAREA=${area}"
      "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}" "-DSERIAL_ALL=${others_serial}" "-DLOCK=${ARG_RESOURCE_LOCK}"
      -P "${KB_SUITE_TESTS_SCRIPT}"
    VERBATIM)
  set(loader "${CMAKE_CURRENT_BINARY_DIR}/test_${area}_include.cmake")
  file(WRITE "${loader}"
    "if(EXISTS \"${listed}\")\n  include(\"${listed}\")\nelse()\n"
    "  add_test(test_${area}_NOT_BUILT test_${area}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${loader}")
endfunction()

# A library's sources compile a few to a translation unit: the k-th file of
# each folder together with the k-th of every other folder. Folders are
# namespaces here, so two files of one unit never share a namespace, and the
# names private to each (its `LOG` target, its helpers) cannot collide.
# Compiled one by one, each spent most of its time again on the same Asio,
# JSON and logging templates. g++ warns about a type of one file's anonymous
# namespace inside another's class as if the file were a header, which in a
# unity file every file is.
function(kb_unity_by_folder target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(seen_folders "")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${dir}")
    get_filename_component(folder "${abs}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    set_source_files_properties("${abs}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "unit${count_${key}}")
    math(EXPR count_${key} "${count_${key}} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  kb_no_subobject_linkage_warning(${target})
endfunction()

# A target's files compile `size` to a unit, so names private to one file
# must not repeat in another of the target.
function(kb_unity_in_batches target size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  kb_no_subobject_linkage_warning(${target})
endfunction()

# In a unity file every file counts as a header, so g++'s warning about a type
# of a file's anonymous namespace used inside another's would fire on every
# one. clang has no such warning and refuses the flag.
function(kb_no_subobject_linkage_warning target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
