# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P packager_configure.cmake
# Configures the tree as a packager would, with GoogleTest and Google Benchmark
# hidden from find_package, and checks what that build would do. The same
# configuration with tests on must fail, or hiding them proved nothing.
set(hide_test_libraries
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

# configure(<name> <result var> args...): runs CMake's configure step only.
function(configure name result)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -DCMAKE_CXX_COMPILER_LAUNCHER= ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${result}_LOG "${out}${err}" PARENT_SCOPE)
endfunction()

function(cache_value dir name out)
  file(STRINGS ${dir}/CMakeCache.txt line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(failures "")

# 1. Programs only: configures, tests and benchmarks off, warnings not fatal,
#    and the install step puts both programs in bin/.
configure(programs_only rc -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF ${hide_test_libraries})
if(NOT rc EQUAL 0)
  string(APPEND failures "programs-only configure failed:\n${rc_LOG}\n")
else()
  set(dir ${WORK_DIR}/programs_only)
  foreach(pair "QN_BENCHMARKS=OFF" "QN_WERROR=OFF")
    string(REPLACE "=" ";" kv ${pair})
    list(GET kv 0 name)
    list(GET kv 1 expected)
    cache_value(${dir} ${name} actual)
    if(NOT actual STREQUAL expected)
      string(APPEND failures "programs-only: ${name} is '${actual}', expected ${expected}\n")
    endif()
  endforeach()
  if(EXISTS ${dir}/tests OR EXISTS ${dir}/bench OR EXISTS ${dir}/crypto-lib/tests)
    string(APPEND failures "programs-only: test or benchmark folders were configured\n")
  endif()
  file(READ ${dir}/cmake_install.cmake install_script)
  foreach(program quillnest-cli quillnest-relay)
    if(NOT install_script MATCHES "/bin\"[^\n]*TYPE EXECUTABLE FILES \"${dir}/bin/${program}\"")
      string(APPEND failures "programs-only: ${program} is not installed to bin/\n")
    endif()
  endforeach()
endif()

# 2. The same with tests on must fail for want of GoogleTest.
configure(with_tests rc -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON ${hide_test_libraries})
if(rc EQUAL 0)
  string(APPEND failures "configure with tests succeeded although GoogleTest was hidden\n")
elseif(NOT rc_LOG MATCHES "GTest")
  string(APPEND failures "configure with tests failed for another reason:\n${rc_LOG}\n")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "packager configuration: programs only, installed to bin/")
