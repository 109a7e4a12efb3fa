# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so std::thread,
# std::jthread and std::mutex work). The Windows dependencies come from
# scripts/setup-windows-deps.sh, which prints the file to pass as ORBIX_WINDOWS_DEPS:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DORBIX_WINDOWS_DEPS=$(scripts/setup-windows-deps.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORBIX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORBIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORBIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORBIX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ORBIX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORBIX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The prefixes the dependency script built (OpenSSL, SQLCipher, GoogleTest, Google Benchmark).
# try_compile projects see the same value through CMAKE_TRY_COMPILE_PLATFORM_VARIABLES.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORBIX_WINDOWS_DEPS)
set(ORBIX_WINDOWS_PREFIXES)
if(ORBIX_WINDOWS_DEPS)
  include(${ORBIX_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${ORBIX_MINGW_TRIPLE} ${ORBIX_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread go into the .exe, so it needs only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
