# One-way layers for the client. Each layer is a static library in its own
# folder under src/ that may use only itself and the layers it names below it.
#
# Two checks turn a dependency on a higher layer into a build failure:
#  - every file of the folder is scanned for #include "<folder>/..." lines that
#    name a client folder the layer may not see;
#  - a small program links the layer's whole archive against only its own
#    dependencies, so a call into a higher layer is an undefined reference even
#    when nothing else in the program happens to pull that object in.

# Where the two checks live, for layers declared from any folder.
set(QN_LAYER_TOOLS ${CMAKE_CURRENT_LIST_DIR})

# The client's folders; an include of "<folder>/..." names that layer. A layer
# may sit in a sub-folder of another folder (the shell's sub-layers): an
# include names the deepest folder of this list its path lies in.
if(NOT DEFINED QN_CLIENT_FOLDERS)
  set(QN_CLIENT_FOLDERS text platform storage session relay_client update
      shell shell/app shell/messaging shell/commands shell/front)
endif()

# qn_layer(<target> FOLDER <dir under src> [DEPENDS <lower layer targets>...]
#          [LIBS <other libraries the layer uses>...] SOURCES <files>...)
function(qn_layer target)
  cmake_parse_arguments(L "" "FOLDER" "DEPENDS;LIBS;SOURCES" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  target_link_libraries(${target} PUBLIC qn_client_headers ${L_DEPENDS} ${L_LIBS}
                        PRIVATE qn_warnings)

  # The folders this layer may include: its own and everything its
  # dependencies may include.
  set(allowed ${L_FOLDER})
  foreach(dep IN LISTS L_DEPENDS)
    get_property(dep_allowed GLOBAL PROPERTY QN_LAYER_ALLOWED_${dep})
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QN_LAYER_ALLOWED_${target} "${allowed}")

  file(GLOB scanned CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes_checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DLAYER=${target}" "-DDIR=${CMAKE_CURRENT_SOURCE_DIR}"
            "-DALLOWED=${allowed}" "-DALL_FOLDERS=${QN_CLIENT_FOLDERS}"
            "-DSTAMP=${stamp}" -P ${QN_LAYER_TOOLS}/check_layer_includes.cmake
    DEPENDS ${scanned} ${QN_LAYER_TOOLS}/check_layer_includes.cmake
    COMMENT "Checking what ${target} includes"
    VERBATIM)
  add_custom_target(${target}_includes ALL DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)

  add_executable(${target}_link_check ${QN_LAYER_TOOLS}/layer_link_check.cpp)
  target_link_libraries(${target}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
endfunction()
