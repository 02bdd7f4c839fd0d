# Fails when a file in DIR includes a header of a client folder that is not in
# ALLOWED. Run by the build for every layer (see layers.cmake) and by a test
# on a deliberately wrong folder.
#   -DLAYER=<name> -DDIR=<folder> -DALLOWED=<folders> -DALL_FOLDERS=<folders>
#   [-DSTAMP=<file written on success>]
cmake_minimum_required(VERSION 3.25)
file(GLOB files "${DIR}/*.h" "${DIR}/*.cpp")
set(errors "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(line MATCHES "\"([A-Za-z0-9_]+)/")
      set(folder "${CMAKE_MATCH_1}")
      if(folder IN_LIST ALL_FOLDERS AND NOT folder IN_LIST ALLOWED)
        string(STRIP "${line}" line)
        string(APPEND errors "  ${file}: ${line}\n")
      endif()
    endif()
  endforeach()
endforeach()
if(errors)
  list(JOIN ALLOWED ", " allowed_text)
  message(FATAL_ERROR "${LAYER} may include only ${allowed_text}, but:\n${errors}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
