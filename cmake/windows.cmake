# The Windows desktop program, cross-built with cmake/mingw-w64-x86_64.cmake
# into build/windows: ZentroviaExecutor.exe (static, GUI subsystem) from the
# portable desktop sources, the Win32 platform layer and the few core
# sources that need no library beyond the system's; the tests run under
# Wine.
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports overlapping copies inside std::string's own inserts at -O3
# (a known false positive of that release).
add_compile_options(-Wno-restrict)
if(EXECUTOR_WERROR)
  add_compile_options(-Werror)
endif()
# Windows 10 and later: the process-attribute and CNG calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
add_link_options(-static -static-libgcc -static-libstdc++)

# The JSON library is header-only: its headers come from the build machine,
# alone (its other headers are not the target's).
set(host_inc ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_inc})
file(CREATE_LINK /usr/include/nlohmann ${host_inc}/nlohmann SYMBOLIC)

# With the libraries of scripts/build-windows (EXECUTOR_WINDOWS_PREFIX) the
# program carries the whole server, whose core then serves the desktop code
# too; without them, only the core sources the desktop code needs.
set(EXECUTOR_WINDOWS_PREFIX "" CACHE PATH "Prefix of the Windows libraries built by scripts/build-windows")
# As in the native build: the test builds refuse a statement that reaches a
# table of another owner than the one running it.
option(EXECUTOR_STRICT_TABLES "Refuse a statement that reaches a table of another owner (the test builds)" OFF)
if(EXECUTOR_WINDOWS_PREFIX)
  include(cmake/windows-server.cmake)
  # A prefix of headers only: the tree checks the server's units, nothing more.
  if(win_headers_only)
    return()
  endif()
  add_library(win_core INTERFACE)
  target_link_libraries(win_core INTERFACE win_server)
else()
  add_library(win_core STATIC
    executor/core/json.cpp executor/core/decimal.cpp executor/core/text.cpp executor/core/versions.cpp
    executor/core/base64.cpp executor/core/link_token.cpp executor/core/win/crypto_win32.cpp)
  target_include_directories(win_core PUBLIC ${CMAKE_SOURCE_DIR})
  target_include_directories(win_core SYSTEM PUBLIC ${host_inc})
  target_link_libraries(win_core PUBLIC bcrypt)
endif()

file(GLOB win_platform_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/platform/win/*.cpp)
add_library(win_platform STATIC ${win_platform_srcs})
# The platform layer sees its own headers only, linked into an include folder
# of its own as the native build's layers are, so an include that runs up a
# layer (the Win32 tray reaching for the tray) fails to compile here too; the
# layers above it reach the source root through the core.
set(win_platform_inc ${CMAKE_BINARY_DIR}/include/win_platform)
file(GLOB win_platform_hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/platform/*.h
  ${CMAKE_SOURCE_DIR}/desktop/platform/win/*.h)
foreach(h ${win_platform_hdrs})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${h})
  get_filename_component(dir ${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${win_platform_inc}/${dir})
  file(CREATE_LINK ${h} ${win_platform_inc}/${rel} SYMBOLIC)
endforeach()
target_include_directories(win_platform PUBLIC ${win_platform_inc})
target_link_libraries(win_platform PUBLIC winhttp shell32 user32 gdi32 ole32 windowscodecs uuid)

file(GLOB win_launcher_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/launcher/*.cpp)
add_library(win_launcher STATIC ${win_launcher_srcs})
target_link_libraries(win_launcher PUBLIC win_core win_platform)

file(GLOB win_winapp_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/winapp/*.cpp)
add_library(win_winapp STATIC ${win_winapp_srcs})

file(GLOB win_trayapp_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/trayapp/*.cpp)
add_library(win_trayapp STATIC ${win_trayapp_srcs})
target_link_libraries(win_trayapp PUBLIC win_launcher win_core win_platform)
# The launcher starts the tray.
target_link_libraries(win_winapp PUBLIC win_trayapp win_launcher win_core win_platform)

set(EXECUTOR_PROGRAM_VERSION "dev" CACHE STRING "The version the desktop program shows")
add_executable(ZentroviaExecutor WIN32 desktop/program/main_win32.cpp)
target_link_libraries(ZentroviaExecutor PRIVATE win_winapp win_trayapp)
# Page-aligned in the file as well: Wine maps such an image from the file and
# copies any other whole into private memory (the server in it: some 20 MB).
target_link_options(ZentroviaExecutor PRIVATE -Wl,--file-alignment,4096)
if(EXECUTOR_WINDOWS_PREFIX)
  target_compile_definitions(ZentroviaExecutor PRIVATE EXECUTOR_WINDOWS_SERVER)
endif()
target_compile_definitions(ZentroviaExecutor PRIVATE EXECUTOR_PROGRAM_VERSION="${EXECUTOR_PROGRAM_VERSION}")
# The tray's images lie in assets/ beside the program (and so beside the
# test programs, which share its folder).
file(GLOB win_assets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/assets/*.png)
add_custom_command(TARGET ZentroviaExecutor POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:ZentroviaExecutor>/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${win_assets} $<TARGET_FILE_DIR:ZentroviaExecutor>/assets)

# Tests: GoogleTest built from Debian's sources for this target, the test
# program and its helper programs under Wine (ctest label "windows").
set(EXECUTOR_WINDOWS_TESTS ON CACHE BOOL "Build the Windows tests")
if(EXECUTOR_WINDOWS_TESTS AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  enable_testing()
  file(GLOB win_test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/test_*.cpp)
  add_executable(test_windows ${win_test_srcs})
  target_link_libraries(test_windows PRIVATE win_winapp win_trayapp ws2_32 gtest gtest_main)
  target_compile_definitions(test_windows PRIVATE EXECUTOR_WIN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    EXECUTOR_WIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  file(GLOB win_helper_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/helpers/*.cpp)
  foreach(src ${win_helper_srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE win_winapp win_trayapp ws2_32)
    add_dependencies(test_windows ${name})
  endforeach()
  add_dependencies(test_windows ZentroviaExecutor)
  add_test(NAME test_windows COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/under_wine.sh $<TARGET_FILE:test_windows>)
  # The native server of the sanitized tree, which the WinHTTP cases start
  # (they say why they did not run where it is not built).
  set(EXECUTOR_NATIVE_SERVER ${CMAKE_SOURCE_DIR}/build/test/bin/zentrovia-executor-server
    CACHE FILEPATH "The Linux server program the Windows tests talk to")
  set_tests_properties(test_windows PROPERTIES LABELS windows TIMEOUT 600
    ENVIRONMENT "EXECUTOR_NATIVE_SERVER=${EXECUTOR_NATIVE_SERVER}")
  # The desktop program's start benchmark in its quick mode
  # (tests/scripts/test_bench_quick.sh), here where its build and Wine
  # prefix are: the server tree's bench_scripts leaves it to this one.
  add_test(NAME bench_desktop_start COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/test_bench_quick.sh
    ${CMAKE_BINARY_DIR} desktop_start.sh)
  set_tests_properties(bench_desktop_start PROPERTIES LABELS windows TIMEOUT 300)
endif()
