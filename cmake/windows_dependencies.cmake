# The libraries of the Windows cross-build: the static ones that
# scripts/build-windows builds into QN_WINDOWS_PREFIX, under the same target
# names the Linux build gets from pkg-config, so the layers link them alike.
if(NOT QN_WINDOWS_PREFIX)
  message(FATAL_ERROR "the Windows build needs QN_WINDOWS_PREFIX: run scripts/build-windows")
endif()

# Static libraries whose headers would otherwise declare DLL imports.
add_compile_definitions(SODIUM_STATIC CURL_STATICLIB ZIP_STATIC
  # Boost.Asio includes <winsock2.h>; the rest of <windows.h> must not come first.
  WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 NOMINMAX)

function(qn_static_library target library)
  find_library(qn_lib_${library} NAMES ${library} PATHS ${QN_WINDOWS_PREFIX}/lib
               NO_DEFAULT_PATH REQUIRED)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QN_WINDOWS_PREFIX}/include
    INTERFACE_LINK_LIBRARIES "${qn_lib_${library}};${ARGN}")
endfunction()

set(OPENSSL_ROOT_DIR ${QN_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# The static libcrypto uses the socket and certificate-store libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

qn_static_library(qn_zlib z)
qn_static_library(PkgConfig::SODIUM sodium)
qn_static_library(PkgConfig::CURL curl ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi normaliz)
qn_static_library(PkgConfig::LIBZIP zip qn_zlib bcrypt advapi32)

find_package(Threads REQUIRED)
# Boost.Asio and Beast are headers only; their Windows half needs Winsock.
add_library(Boost::system INTERFACE IMPORTED)
set_target_properties(Boost::system PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QN_WINDOWS_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QN_WINDOWS_PREFIX}/include)

if(BUILD_TESTING)
  find_package(GTest REQUIRED PATHS ${QN_WINDOWS_PREFIX} NO_DEFAULT_PATH)
  enable_testing()
  include(GoogleTest)
endif()
