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
  set(QN_CLIENT_FOLDERS base text platform storage session relay_client update
      shell shell/app shell/messaging shell/commands shell/front)
endif()

# qn_layer(<target> FOLDER <dir under src> [DEPENDS <lower layer targets>...]
#          [LIBS <other libraries the layer uses>...] SOURCES <files>...
#          [INCLUDE_DIR <dir>] [HEADERS <target> FOLDERS <folders>...])
# HEADERS and FOLDERS are for another program's layers (the relay's): the
# interface target that names its headers' root, and all of its folders; the
# layer's sources are then scanned where they lie.
# INCLUDE_DIR is for a layer that programs other than the client link too (the
# base): its headers are named from that folder instead of from src/, so
# linking it gives no view of the client's headers. Its <dir>/<FOLDER> and the
# sources' folders are scanned.
function(qn_layer target)
  cmake_parse_arguments(L "" "FOLDER;INCLUDE_DIR;HEADERS" "DEPENDS;LIBS;SOURCES;FOLDERS" ${ARGN})
  set(all_folders ${QN_CLIENT_FOLDERS})
  if(L_FOLDERS)
    set(all_folders ${L_FOLDERS})
  endif()
  add_library(${target} STATIC ${L_SOURCES})
  if(L_INCLUDE_DIR)
    target_include_directories(${target} PUBLIC ${L_INCLUDE_DIR})
    target_link_libraries(${target} PUBLIC ${L_DEPENDS} ${L_LIBS} PRIVATE qn_warnings)
    set(scan_dirs ${L_INCLUDE_DIR}/${L_FOLDER})
    foreach(source IN LISTS L_SOURCES)
      get_filename_component(source_dir ${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY)
      list(APPEND scan_dirs ${source_dir})
    endforeach()
    list(REMOVE_DUPLICATES scan_dirs)
  elseif(L_HEADERS)
    target_link_libraries(${target} PUBLIC ${L_HEADERS} ${L_DEPENDS} ${L_LIBS}
                          PRIVATE qn_warnings)
    set(scan_dirs "")
    foreach(source IN LISTS L_SOURCES)
      get_filename_component(source_dir ${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY)
      list(APPEND scan_dirs ${source_dir})
    endforeach()
    list(REMOVE_DUPLICATES scan_dirs)
  else()
    target_link_libraries(${target} PUBLIC qn_client_headers ${L_DEPENDS} ${L_LIBS}
                          PRIVATE qn_warnings)
    set(scan_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()

  # The folders this layer may include: its own and everything its
  # dependencies may include.
  set(allowed ${L_FOLDER})
  foreach(dep IN LISTS L_DEPENDS)
    get_property(dep_allowed GLOBAL PROPERTY QN_LAYER_ALLOWED_${dep})
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QN_LAYER_ALLOWED_${target} "${allowed}")

  set(scanned "")
  foreach(dir IN LISTS scan_dirs)
    file(GLOB dir_files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
    list(APPEND scanned ${dir_files})
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes_checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DLAYER=${target}" "-DDIR=${scan_dirs}"
            "-DALLOWED=${allowed}" "-DALL_FOLDERS=${all_folders}"
            "-DSTAMP=${stamp}" -P ${QN_LAYER_TOOLS}/check_layer_includes.cmake
    DEPENDS ${scanned} ${QN_LAYER_TOOLS}/check_layer_includes.cmake
    COMMENT "Checking what ${target} includes"
    VERBATIM)
  add_custom_target(${target}_includes ALL DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)

  add_executable(${target}_link_check ${QN_LAYER_TOOLS}/layer_link_check.cpp)
  target_link_libraries(${target}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
endfunction()
