# Dependencies of the Windows cross-build (cmake/mingw-w64-x86_64.cmake). OpenSSL, SQLCipher
# and GoogleTest come from the prefixes of scripts/setup-windows-deps.sh; the header-only
# libraries are Debian's own Linux headers, reached through a folder of links that holds only
# them, so the cross-compiler never sees the rest of /usr/include.
if(NOT ORBIX_WINDOWS_DEPS)
  message(FATAL_ERROR "Windows build: pass -DORBIX_WINDOWS_DEPS=$(scripts/setup-windows-deps.sh)")
endif()
find_package(Threads REQUIRED)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# What the static libcrypto calls in Windows itself.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 gdi32 advapi32 user32 bcrypt)

set(ORBIX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ORBIX_HOST_HEADERS})
foreach(dir fmt nlohmann tl boost CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${ORBIX_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()
function(orbix_header_library target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${ORBIX_HOST_HEADERS})
  target_compile_definitions(${target} INTERFACE ${ARGN})
endfunction()
# {fmt} is a shared library on Linux; here its header-only form serves.
orbix_header_library(fmt::fmt FMT_HEADER_ONLY)
orbix_header_library(nlohmann_json::nlohmann_json)
orbix_header_library(tl::expected)
orbix_header_library(Boost::headers)
# The command lines of the tools.
orbix_header_library(CLI11::CLI11)

find_path(SQLCIPHER_INCLUDE_DIR sqlite3.h PATH_SUFFIXES sqlcipher REQUIRED)
find_library(SQLCIPHER_LIBRARY sqlcipher REQUIRED)
# An imported library, so that the static libcrypto it needs always follows it on the link line.
add_library(orbix_sqlcipher_static STATIC IMPORTED)
set_target_properties(orbix_sqlcipher_static PROPERTIES IMPORTED_LOCATION ${SQLCIPHER_LIBRARY}
                      INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_library(orbix_dep_sqlcipher INTERFACE)
target_include_directories(orbix_dep_sqlcipher SYSTEM INTERFACE ${SQLCIPHER_INCLUDE_DIR})
target_compile_definitions(orbix_dep_sqlcipher INTERFACE SQLITE_HAS_CODEC)
target_link_libraries(orbix_dep_sqlcipher INTERFACE orbix_sqlcipher_static)

# Tests run through Wine, in a prefix of the build tree unless WINEPREFIX says otherwise.
find_program(ORBIX_WINE wine REQUIRED)
if(DEFINED ENV{WINEPREFIX})
  set(ORBIX_WINEPREFIX $ENV{WINEPREFIX})
else()
  set(ORBIX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${ORBIX_WINEPREFIX} WINEDEBUG=-all ${ORBIX_WINE})
# One ctest test is a whole test program under Wine.
set(ORBIX_WINDOWS_TEST_TIMEOUT 600 CACHE STRING "Time limit of one test program under Wine, in seconds")
