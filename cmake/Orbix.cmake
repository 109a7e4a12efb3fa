# Shared compile settings and the helpers that make one library per src/ folder and
# one test program per tests/ folder.

add_library(orbix_options INTERFACE)
target_include_directories(orbix_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(orbix_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(ORBIX_WERROR)
  target_compile_options(orbix_options INTERFACE -Werror)
endif()
if(WIN32)
  # Windows 10 APIs, the W functions, and no min/max macros in the way of std::min.
  target_compile_definitions(orbix_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
                             _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  # g++ 12's atomic wait without a futex can miss a wake-up, and std::stop_callback waits on a
  # semaphore built on it when its callback runs in another thread at the same moment: such a
  # stop then hangs for good. winpthreads' own semaphores do not lose the wake-up. Every
  # translation unit of the build must agree on this (it changes the semaphore's layout).
  target_compile_definitions(orbix_options INTERFACE _GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()
if(ORBIX_SANITIZE)
  target_compile_options(orbix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orbix_options INTERFACE -fsanitize=address,undefined)
endif()
if(ORBIX_TSAN)
  target_compile_options(orbix_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orbix_options INTERFACE -fsanitize=thread)
endif()
if(ORBIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORBIX_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  # Coverage feedback everywhere; only the fuzz programs link libFuzzer's main.
  target_compile_options(orbix_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orbix_options INTERFACE -fsanitize=address,undefined)
endif()
target_link_libraries(orbix_options INTERFACE Threads::Threads fmt::fmt tl::expected nlohmann_json::nlohmann_json)

# orbix_component(NAME [DEPS orbix_x ...] [LIBS third-party ...] [SOURCES ...])
# Builds src/NAME/*.cpp into the static library orbix_NAME. DEPS are the layers below it.
function(orbix_component name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  endif()
  if(srcs)
    add_library(orbix_${name} STATIC ${srcs})
    target_link_libraries(orbix_${name} PUBLIC orbix_options ${A_DEPS} ${A_LIBS})
  else()
    add_library(orbix_${name} INTERFACE)
    target_link_libraries(orbix_${name} INTERFACE orbix_options ${A_DEPS} ${A_LIBS})
  endif()
endfunction()

# orbix_test(NAME [DEPS ...] [SOURCES ...] [LABELS ...])
# One gtest program test_NAME from tests/NAME/*.cpp, registered test by test with ctest. In the
# Windows build each program is one ctest test instead, its whole suite in one Wine process
# (Wine takes about a second to start), label "windows", writing its GoogleTest XML report to
# ${CMAKE_BINARY_DIR}/gtest-xml for the summary of scripts/test.sh.
function(orbix_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;SOURCES;LABELS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(ORBIX_TSAN)
    set(A_LABELS tsan)
  endif()
  add_executable(test_${name} ${A_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} orbix_testsupport GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # A relative report path: GoogleTest on Windows would read "/x/y" as relative to the drive.
    add_test(NAME test_${name} COMMAND test_${name} --gtest_output=xml:gtest-xml/test_${name}.xml
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(test_${name} PROPERTIES LABELS windows TIMEOUT ${ORBIX_WINDOWS_TEST_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()
