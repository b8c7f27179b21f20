# The server for Windows: every folder of executor/ built against the
# libraries that scripts/build-windows cross-builds into the prefix
# EXECUTOR_WINDOWS_PREFIX, into one static library (win_server) and the
# program zentrovia-executor-server.exe. Included by the Windows build; the
# layers' boundaries are checked by the native build, so here the folders
# share one include root.
set(win_root ${CMAKE_CURRENT_LIST_DIR}/..)
set(win_prefix ${EXECUTOR_WINDOWS_PREFIX})
if(NOT EXISTS ${win_prefix}/stamp)
  message(FATAL_ERROR "EXECUTOR_WINDOWS_PREFIX (${win_prefix}) is no finished library prefix of scripts/build-windows")
endif()

# Header-only libraries come from the build machine's Debian packages as
# they are, each linked alone into a folder of its own (the rest of
# /usr/include is not the target's).
set(win_host_inc ${CMAKE_BINARY_DIR}/server-host-include)
file(MAKE_DIRECTORY ${win_host_inc})
foreach(lib boost nlohmann spdlog fmt CLI)
  if(NOT EXISTS ${win_host_inc}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${win_host_inc}/${lib} SYMBOLIC)
  endif()
endforeach()

add_library(win_server_settings INTERFACE)
target_include_directories(win_server_settings INTERFACE ${win_root} ${CMAKE_BINARY_DIR}/server-generated)
target_include_directories(win_server_settings SYSTEM INTERFACE ${win_prefix}/include ${win_host_inc})
target_compile_definitions(win_server_settings INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_URL_NO_LIB SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY
  # The libraries are static: their headers must not ask for DLL imports.
  CURL_STATICLIB LIBARCHIVE_STATIC XML_STATIC SODIUM_STATIC U_STATIC_IMPLEMENTATION)
# Asio's coroutine frames, as in the native build; GCC 12 on the JSON and
# fmt headers at -O2 (known false positives of that release).
target_compile_options(win_server_settings INTERFACE
  -Wno-mismatched-new-delete -Wno-subobject-linkage -Wno-restrict -Wno-maybe-uninitialized -Wno-array-bounds
  -Wno-stringop-overflow -Wno-stringop-overread -Wno-missing-field-initializers)

# Each folder as the native build compiles it: a few sources to a unit
# (names local to a file differ within a folder), the adapters one by one.
set(win_server_objects)
file(GLOB_RECURSE win_all_sources CONFIGURE_DEPENDS ${win_root}/executor/*.cpp)
list(FILTER win_all_sources EXCLUDE REGEX "_posix\\.cpp$|/executor/core/win/")
list(REMOVE_ITEM win_all_sources ${win_root}/executor/program/main.cpp)
set(win_folders)
foreach(src ${win_all_sources})
  get_filename_component(dir ${src} DIRECTORY)
  list(APPEND win_folders ${dir})
endforeach()
list(REMOVE_DUPLICATES win_folders)
set(win_adapters)
foreach(dir ${win_folders})
  file(RELATIVE_PATH rel ${win_root}/executor ${dir})
  string(REPLACE "/" "_" name "win_objects_${rel}")
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  add_library(${name} OBJECT ${srcs})
  target_link_libraries(${name} PRIVATE win_server_settings)
  if(rel MATCHES "^brokers/(.+)$" AND NOT rel STREQUAL "brokers/kit")
    list(APPEND win_adapters ${CMAKE_MATCH_1})
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # Asio, Beast and the JSON library precompiled once, as in the native
  # build: most units include them.
  if(NOT win_pch_owner)
    set(win_pch_owner ${name})
    target_precompile_headers(${name} PRIVATE ${win_root}/executor/net/pch.h)
  else()
    target_precompile_headers(${name} REUSE_FROM ${win_pch_owner})
  endif()
  list(APPEND win_server_objects $<TARGET_OBJECTS:${name}>)
endforeach()

# The adapters' registration table, as the native build makes it.
set(win_adapter_includes)
set(win_adapter_rows)
foreach(adapter ${win_adapters})
  string(APPEND win_adapter_includes "#include \"executor/brokers/${adapter}/${adapter}.h\"\n")
  string(APPEND win_adapter_rows "      {\"${adapter}\", &${adapter}::register_drivers},\n")
endforeach()
set(adapter_includes ${win_adapter_includes})
set(adapter_rows ${win_adapter_rows})
configure_file(${win_root}/cmake/linked_adapters.cpp.in ${CMAKE_BINARY_DIR}/server-generated/linked_adapters.cpp @ONLY)
add_library(win_server_generated OBJECT ${CMAKE_BINARY_DIR}/server-generated/linked_adapters.cpp)
target_link_libraries(win_server_generated PRIVATE win_server_settings)
target_precompile_headers(win_server_generated REUSE_FROM ${win_pch_owner})
list(APPEND win_server_objects $<TARGET_OBJECTS:win_server_generated>)

add_library(win_server STATIC ${win_server_objects})
# libarchive's CMake build names its static library apart from the DLL's.
set(win_archive ${win_prefix}/lib/libarchive_static.a)
if(NOT EXISTS ${win_archive})
  set(win_archive ${win_prefix}/lib/libarchive.a)
endif()
target_link_libraries(win_server PUBLIC win_server_settings
  ${win_prefix}/lib/libcurl.a ${win_prefix}/lib/libssl.a ${win_prefix}/lib/libcrypto.a
  ${win_archive} ${win_prefix}/lib/libexpat.a ${win_prefix}/lib/libsodium.a
  ${win_prefix}/lib/libzstd.a ${win_prefix}/lib/libsqlite3.a ${win_prefix}/lib/libicuuc.a
  ${win_prefix}/lib/libicudata.a z
  ws2_32 mswsock crypt32 bcrypt iphlpapi advapi32 user32 gdi32 secur32)

add_executable(zentrovia-executor-server ${win_root}/executor/program/main.cpp)
target_link_libraries(zentrovia-executor-server PRIVATE win_server)
# wmain: the command line in UTF-16, not the system code page. Sections
# aligned to pages in the file too: Wine maps such an image from the file,
# and reads any other whole into private memory (some 20 MB more resident).
target_link_options(zentrovia-executor-server PRIVATE -municode -Wl,--file-alignment,4096)
add_custom_target(win_web_assets ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${win_root}/executor/web ${CMAKE_BINARY_DIR}/bin/web)
add_dependencies(zentrovia-executor-server win_web_assets)
