# cmake -DREPORT_DIR=<dir> -DMODE=clear|check -P tsan_reports_check.cmake
# clear: empties the report folder. check: prints every report and fails if any.
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE ${REPORT_DIR})
  file(MAKE_DIRECTORY ${REPORT_DIR})
  return()
endif()

file(GLOB reports ${REPORT_DIR}/report.*)
if(reports)
  list(LENGTH reports count)
  foreach(report ${reports})
    file(READ ${report} text)
    message("---- ${report}\n${text}")
  endforeach()
  message(FATAL_ERROR "ThreadSanitizer wrote ${count} report file(s) in ${REPORT_DIR}")
endif()
message(STATUS "no ThreadSanitizer reports")
