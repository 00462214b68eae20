# korvel_module(<name> SOURCES ... [DEPS ...])
#   A static library korvel_<name>; every module sees the headers under src/.
function(korvel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvel_${name} STATIC ${M_SOURCES})
  target_include_directories(korvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(korvel_${name} PUBLIC ${M_DEPS})
endfunction()

# korvel_test_code(<target>)
#   Code that only the tests run: in a build with debug information it keeps
#   line tables only (enough for a failure's or a sanitizer's stack), which
#   costs the compiler and the linker far less than full debug information.
#   The code under test keeps its own level (-O2, or -O1 with the sanitizers);
#   the large bodies that the GoogleTest macros make of every test are
#   optimised with -Og, which costs far less to compile, and not at all in the
#   sanitizer build: the sanitizers check every access the test code makes at
#   any level, and there -Og took half as long again as no optimisation. The
#   headers nearly every test file includes (tests/support/common_headers.hpp)
#   are compiled once for all test code (korvel_test_headers in
#   tests/CMakeLists.txt), which therefore shares one set of flags: -pthread
#   is given to all of it.
function(korvel_test_code target)
  if(KORVEL_SANITIZE)
    set(level -O0)
  else()
    set(level -Og)
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:${level}>
                                           -pthread)
  if(NOT target STREQUAL "korvel_test_headers")
    target_precompile_headers(${target} REUSE_FROM korvel_test_headers)
    target_link_libraries(${target} PRIVATE korvel_test_headers)
  endif()
endfunction()

# korvel_test(<name> LABEL <label> SOURCES ... [DEPS ...] [ENV ...])
#   A GoogleTest executable whose cases are registered with CTest under <label>.
include(GoogleTest)
function(korvel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "korvel_test(${name}) needs a LABEL")
  endif()
  # Limits that a small machine (two cores, the sanitizer build compiling
  # beside the suites) reaches only by a hang, never by load alone.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  korvel_test_code(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} korvel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()
