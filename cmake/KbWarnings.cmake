# Our own code is built with warnings as errors; third-party headers come in as
# system includes and stay out of it.
function(kb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wimplicit-fallthrough -Werror)
endfunction()

# One test executable per area: every *.cpp under core/tests/<area>/ (or the
# folder given), registered with ctest under the area's label.
function(kb_test_area area)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}/${area}")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  kb_warnings(test_${area})
  target_link_libraries(test_${area} PRIVATE kb_test_support ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${area}
    PROPERTIES LABELS ${area}
    DISCOVERY_TIMEOUT 60)
endfunction()
