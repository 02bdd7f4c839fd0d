# Test runs under ThreadSanitizer. Every instrumented process a test starts
# (unit test binaries, and the client, relay and editor demo that the Python
# tests start) writes its reports to one folder instead of its standard error:
# a race found while an end-to-end test shuts a client down would otherwise be
# lost, since those tests do not look at exit codes. One test clears the folder
# before the others run and one fails afterwards if anything was reported.
set(QN_TSAN_REPORT_DIR ${CMAKE_BINARY_DIR}/tsan-reports)
set(QN_TSAN_OPTIONS
  "suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp:log_path=${QN_TSAN_REPORT_DIR}/report:second_deadlock_stack=1:history_size=4")

add_test(NAME tsan_reports_clear
  COMMAND ${CMAKE_COMMAND} -DREPORT_DIR=${QN_TSAN_REPORT_DIR} -DMODE=clear
          -P ${CMAKE_CURRENT_LIST_DIR}/tsan_reports_check.cmake)
add_test(NAME tsan_reports_none
  COMMAND ${CMAKE_COMMAND} -DREPORT_DIR=${QN_TSAN_REPORT_DIR} -DMODE=check
          -P ${CMAKE_CURRENT_LIST_DIR}/tsan_reports_check.cmake)
set_tests_properties(tsan_reports_clear PROPERTIES FIXTURES_SETUP qn_tsan_reports)
set_tests_properties(tsan_reports_none PROPERTIES FIXTURES_CLEANUP qn_tsan_reports)

# What every other test gets (see tests/CMakeLists.txt and crypto-lib/tests):
# the environment, the fixture, and both as one list of test properties.
set(QN_TEST_ENV "TSAN_OPTIONS=${QN_TSAN_OPTIONS}")
set(QN_TEST_FIXTURES qn_tsan_reports)
set(QN_TEST_PROPERTIES ENVIRONMENT "${QN_TEST_ENV}" FIXTURES_REQUIRED ${QN_TEST_FIXTURES})
