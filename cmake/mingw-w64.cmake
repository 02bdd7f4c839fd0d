# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread
# model: std::jthread and std::mutex need it). QN_WINDOWS_PREFIX names the
# folder of static dependencies that scripts/build-windows builds; CMake looks
# for libraries and headers there only, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(qn_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${qn_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qn_host}-g++-posix)
set(CMAKE_RC_COMPILER ${qn_host}-windres)

# Passed on to the compiler checks' own projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QN_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${qn_host})
if(QN_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QN_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${QN_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no compiler runtime DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run through wine. The wine64 loader runs a 64-bit program directly,
# without the 32-bit half of wine.
find_program(QN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QN_WINE)
  find_program(QN_WINE NAMES wine64 wine)
endif()
# The tests get a wine prefix of their own in the build folder (made on first
# use), so nothing they do reaches the user's; wine's own diagnostics stay off.
if(QN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all ${QN_WINE})
endif()
