# Makes a fresh release-signing key with quillnest-release keygen and the
# client's release-key source file that trusts it (from the same template
# the client's own build setting fills).
#   -DTOOL=<quillnest-release> -DDIR=<output folder> -DTEMPLATE=<release_key.cpp.in>
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${DIR})
# keygen never overwrites a key file.
file(REMOVE ${DIR}/release.key)
execute_process(COMMAND ${TOOL} keygen ${DIR}/release.key
                OUTPUT_VARIABLE key ERROR_VARIABLE err RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(LENGTH "${key}" length)
if(NOT rc EQUAL 0 OR NOT key MATCHES "^[0-9a-f]+$" OR NOT length EQUAL 64)
  message(FATAL_ERROR "quillnest-release keygen failed (${rc}): ${err}")
endif()
set(QN_RELEASE_PUBLIC_KEY ${key})
configure_file(${TEMPLATE} ${DIR}/release_key.cpp @ONLY)
