# Fails the build with a hint when the installed npm packages do not follow
# package-lock.json (scripts/setup installs them and keeps the stamp).
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${LOCK} ${STAMP} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "The interface's npm packages do not match ui/package-lock.json: run scripts/setup")
endif()
