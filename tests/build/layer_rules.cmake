# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P layer_rules.cmake
# Builds a two-layer miniature with the project's layer rules three times: a
# sound lower layer must build; one that includes a higher layer's header, and
# one that calls into the higher layer without any include, must each fail.
set(probe ${SOURCE_DIR}/tests/build/layer_probe)
set(failures "")

# build_probe(<variant> <result var>): 0 when configure and build succeed.
function(build_probe variant result)
  set(src ${WORK_DIR}/${variant}/src)
  set(bin ${WORK_DIR}/${variant}/build)
  file(REMOVE_RECURSE ${WORK_DIR}/${variant})
  file(COPY ${probe}/CMakeLists.txt ${probe}/shell DESTINATION ${src})
  file(COPY ${probe}/storage/CMakeLists.txt DESTINATION ${src}/storage)
  file(COPY_FILE ${probe}/storage/low_${variant}.cpp ${src}/storage/low.cpp)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} -DLAYERS_CMAKE=${SOURCE_DIR}/cmake/layers.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  set(${result} ${rc} PARENT_SCOPE)
  set(${result}_LOG "${out}${err}" PARENT_SCOPE)
endfunction()

build_probe(sound rc)
if(NOT rc EQUAL 0)
  string(APPEND failures "a lower layer using nothing above it did not build:\n${rc_LOG}\n")
endif()

build_probe(include rc)
if(rc EQUAL 0)
  string(APPEND failures "a lower layer including a higher layer's header built\n")
elseif(NOT rc_LOG MATCHES "probe_storage may include only storage, but:.*low.cpp: #include \"shell/high.h\"")
  string(APPEND failures "the include was refused without naming it:\n${rc_LOG}\n")
endif()

build_probe(call rc)
if(rc EQUAL 0)
  string(APPEND failures "a lower layer calling into a higher layer linked\n")
elseif(NOT rc_LOG MATCHES "undefined reference to `shell_value\\(\\)'")
  string(APPEND failures "the call was refused for another reason:\n${rc_LOG}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
