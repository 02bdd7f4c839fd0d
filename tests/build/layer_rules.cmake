# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P layer_rules.cmake
# Builds a miniature client with the project's layer rules: a lower layer
# (storage) and two sub-layers of one folder (shell/base below shell/top). The
# sound miniature must build; a lower layer or a lower sub-layer that includes
# a higher one's header, or calls into it without any include, must fail.
set(probe ${SOURCE_DIR}/tests/build/layer_probe)
set(failures "")

# build_probe(<storage variant> <shell/base variant> <result var>): 0 when
# configure and build succeed.
function(build_probe low mid result)
  set(name ${low}-${mid})
  set(src ${WORK_DIR}/${name}/src)
  set(bin ${WORK_DIR}/${name}/build)
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  file(COPY ${probe}/CMakeLists.txt DESTINATION ${src})
  file(COPY ${probe}/shell/top DESTINATION ${src}/shell)
  file(COPY ${probe}/shell/base/CMakeLists.txt ${probe}/shell/base/mid.h
       DESTINATION ${src}/shell/base)
  file(COPY_FILE ${probe}/shell/base/mid_${mid}.cpp ${src}/shell/base/mid.cpp)
  file(COPY ${probe}/storage/CMakeLists.txt ${probe}/storage/low.h DESTINATION ${src}/storage)
  file(COPY_FILE ${probe}/storage/low_${low}.cpp ${src}/storage/low.cpp)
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

build_probe(sound sound rc)
if(NOT rc EQUAL 0)
  string(APPEND failures "layers using nothing above them did not build:\n${rc_LOG}\n")
endif()

# Each wrong dependency, from a layer and from a sub-layer: <storage variant>
# <shell/base variant> <what the refusal must say>.
set(cases
  "include|sound|probe_storage may include only storage, but:.*low.cpp: #include \"shell/top/high.h\""
  "sound|include|probe_shell_base may include only shell/base, storage, but:.*mid.cpp: #include \"shell/top/high.h\""
  "call|sound|undefined reference to `shell_value\\(\\)'"
  "sound|call|undefined reference to `shell_value\\(\\)'")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 low)
  list(GET parts 1 mid)
  list(GET parts 2 expected)
  build_probe(${low} ${mid} rc)
  if(rc EQUAL 0)
    string(APPEND failures "storage '${low}' with shell/base '${mid}' built\n")
  elseif(NOT rc_LOG MATCHES "${expected}")
    string(APPEND failures "storage '${low}' with shell/base '${mid}' was refused for another reason:\n${rc_LOG}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
