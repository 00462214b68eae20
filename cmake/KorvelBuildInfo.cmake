# Writes the build facts of the version record into a header.
# Run with: cmake -DSOURCE_DIR=... -DOUTPUT=... -DPACKAGE_VERSION=... -DPRE_RELEASE=... -P KorvelBuildInfo.cmake
# The header is rewritten only when a fact changes, so an unchanged build
# recompiles nothing. An unknown commit stays empty (the record shows none).

set(commit "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short HEAD
    OUTPUT_VARIABLE commit
    ERROR_QUIET
    RESULT_VARIABLE git_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT git_rc EQUAL 0)
    set(commit "")
  endif()
endif()

# UTC date of the build; SOURCE_DATE_EPOCH (reproducible builds) wins when set.
string(TIMESTAMP build_date "%Y%m%d" UTC)

set(content "// Generated at build time; do not edit.
#pragma once
#define KORVEL_BUILD_PACKAGE_VERSION \"${PACKAGE_VERSION}\"
#define KORVEL_BUILD_PRE_RELEASE \"${PRE_RELEASE}\"
#define KORVEL_BUILD_COMMIT \"${commit}\"
#define KORVEL_BUILD_DATE \"${build_date}\"
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
