# The server for Windows: every folder of executor/ built against the
# libraries that scripts/build-windows cross-builds into the prefix
# EXECUTOR_WINDOWS_PREFIX, into one static library (win_server) and the
# program zentrovia-executor-server.exe. Included by the Windows build; the
# layers' boundaries are checked by the native build, so here the folders
# share one include root.
#
# A prefix of headers alone (scripts/build-windows --headers) makes the
# check instead: every unit of the server compiled for Windows to its
# syntax and types (cmake/windows-check-compile), with no code made and
# nothing linked, so that a source that no longer builds for Windows is
# found on a machine without the libraries.
set(win_root ${CMAKE_CURRENT_LIST_DIR}/..)
set(win_prefix ${EXECUTOR_WINDOWS_PREFIX})
if(NOT EXISTS ${win_prefix}/stamp)
  message(FATAL_ERROR "EXECUTOR_WINDOWS_PREFIX (${win_prefix}) is no finished library prefix of scripts/build-windows")
endif()
set(win_headers_only OFF)
if(EXISTS ${win_prefix}/headers-only)
  set(win_headers_only ON)
  # Through ccache where the build has it: it keeps these calls too.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${win_root}/cmake/windows-check-compile)
  if(CCACHE)
    list(APPEND CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
  endif()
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

# The store's private headers (executor/store/<name>/<name>.h: the
# statements, the raw connection) refuse to compile without a definition
# that the native build gives only the owners' libraries (store_private in
# CMakeLists.txt). Here a folder gets the definitions of the private headers
# its own files include, with those the headers include in turn; which
# folders may include them at all is the native build's to refuse. An owner
# of tables compiles as the owner its folder names (EXECUTOR_TABLE_OWNER=
# ledger for executor/ledger/), as in the native build (store_doors_link).
file(GLOB win_private_headers ${win_root}/executor/store/*/*.h)
set(win_private_includes)
foreach(h ${win_private_headers})
  file(RELATIVE_PATH rel ${win_root} ${h})
  file(READ ${h} text)
  if(NOT text MATCHES "#ifndef ([A-Z_]+)\n#error")
    continue()
  endif()
  list(APPEND win_private_includes ${rel})
  set(win_defines_${rel} ${CMAKE_MATCH_1})
  set(win_text_${rel} "${text}")
endforeach()
foreach(round 1 2)
  foreach(rel ${win_private_includes})
    foreach(other ${win_private_includes})
      if(win_text_${rel} MATCHES "#include \"${other}\"")
        list(APPEND win_defines_${rel} ${win_defines_${other}})
        list(REMOVE_DUPLICATES win_defines_${rel})
      endif()
    endforeach()
  endforeach()
endforeach()
function(win_owner_definitions target dir)
  file(GLOB files ${dir}/*.cpp ${dir}/*.h)
  set(defs)
  foreach(f ${files})
    file(READ ${f} text)
    foreach(rel ${win_private_includes})
      if(text MATCHES "#include \"${rel}\"")
        list(APPEND defs ${win_defines_${rel}})
      endif()
    endforeach()
  endforeach()
  if(defs)
    list(REMOVE_DUPLICATES defs)
    get_filename_component(owner ${dir} NAME)
    list(TRANSFORM defs REPLACE "^EXECUTOR_TABLE_OWNER$" "EXECUTOR_TABLE_OWNER=${owner}")
    target_compile_definitions(${target} PRIVATE ${defs})
  endif()
endfunction()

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
# The network folder first: it makes the precompiled header the others
# reuse, and defines none of the owners' names, which a header made with
# them would demand of every unit.
list(REMOVE_ITEM win_folders ${win_root}/executor/net)
list(PREPEND win_folders ${win_root}/executor/net)
set(win_adapters)
foreach(dir ${win_folders})
  file(RELATIVE_PATH rel ${win_root}/executor ${dir})
  string(REPLACE "/" "_" name "win_objects_${rel}")
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  add_library(${name} OBJECT ${srcs})
  target_link_libraries(${name} PRIVATE win_server_settings)
  win_owner_definitions(${name} ${dir})
  if(rel STREQUAL "store" AND EXECUTOR_STRICT_TABLES)
    target_compile_definitions(${name} PRIVATE EXECUTOR_STRICT_TABLES)
  endif()
  if(rel MATCHES "^brokers/(.+)$" AND NOT rel STREQUAL "brokers/kit")
    list(APPEND win_adapters ${CMAKE_MATCH_1})
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # Asio, Beast and the JSON library precompiled once, as in the native
  # build: most units include them. (A unit must see them first: the Windows
  # headers' macros clash with OpenSSL's names in the other order.)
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
if(win_headers_only)
  return()
endif()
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
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${win_root}/executor/web ${CMAKE_BINARY_DIR}/bin/web
  # with the gzip copies of its texts, as the native build makes them
  COMMAND ${CMAKE_COMMAND} -DWEB=${CMAKE_BINARY_DIR}/bin/web -P ${win_root}/cmake/web_gzip.cmake)
add_dependencies(zentrovia-executor-server win_web_assets)
