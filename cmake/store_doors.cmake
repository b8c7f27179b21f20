# The store's two doors, kept by the build: the statement functions
# (executor_store_sql, EXECUTOR_TABLE_OWNER) for the owners of tables, and
# the key-value map's calls (executor_store_kv, EXECUTOR_KV_HOME) for the
# homes of its keys: their libraries link the map's header, and the homes
# alone compile with its definition. CMakeLists.txt names them once, in
# EXECUTOR_TABLE_OWNERS (libraries) and EXECUTOR_KV_HOMES (files of
# executor/; a home's library is the one of its folder). store_doors_link() links them; store_doors_check()
# proves at configure time that nothing else reaches either door. Which
# tables an owner's statements reach is the store's to check when they run
# (executor/store/owners.cpp): this file reads no SQL.

# The library that builds executor/<folder>/<file>.
function(store_door_library_of file out)
  get_filename_component(folder ${file} DIRECTORY)
  string(REPLACE "/" "_" name "executor_${folder}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The libraries of the homes; the store holds its own homes.
function(store_door_home_libraries out)
  set(libs)
  foreach(home ${EXECUTOR_KV_HOMES})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/executor/${home})
      message(FATAL_ERROR "EXECUTOR_KV_HOMES names executor/${home}, which does not exist")
    endif()
    store_door_library_of(${home} lib)
    if(NOT lib STREQUAL "executor_store")
      list(APPEND libs ${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# A home compiles as a unit of its own, and alone with the map's definition:
# its library builds its other sources several to a unit, where the map's
# header, included by a home, would serve every later file of the unit.
# Apart, a file beside a home that includes the map's header (or the store's
# header that carries it), however the include is spelled, meets the
# header's #error; the scan refuses the include as well.
function(store_door_keep_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON COMPILE_DEFINITIONS EXECUTOR_KV_HOME)
endfunction()

# The owner of tables a library of EXECUTOR_TABLE_OWNERS compiles as: its
# folder's name (executor_server_sessions: sessions), as the store's list
# of the tables' owners names it (TableOwner).
function(store_door_owner_name library out)
  string(REGEX REPLACE "^.*_" "" name "${library}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(store_doors_link)
  foreach(owner ${EXECUTOR_TABLE_OWNERS})
    store_door_owner_name(${owner} name)
    target_link_libraries(${owner} PRIVATE executor_store executor_store_sql)
    target_compile_definitions(${owner} PRIVATE EXECUTOR_TABLE_OWNER=${name})
  endforeach()
  store_door_home_libraries(homes)
  foreach(home ${homes})
    target_link_libraries(${home} PRIVATE executor_store executor_store_kv)
  endforeach()
  list(TRANSFORM EXECUTOR_KV_HOMES PREPEND ${CMAKE_SOURCE_DIR}/executor/ OUTPUT_VARIABLE files)
  store_door_keep_apart(${files})
endfunction()

# The store's own files that make the key-value map and hand it out: the
# store, its parts (whose header carries the map to the store's connection
# parts) and the map itself.
set(STORE_DOOR_MAP_ITSELF store/store.h store/store.cpp store/store_parts.h store/store_kv.cpp)

# The files an include in `file` may reach, as the compiler looks for it:
# beside the including file, then in each include folder, through any link.
# The layers' include folders (build/include/<library>/) hold links to the
# sources at the same place below them, so a path that stays inside one
# names the source itself; only a path that climbs out of it ("..") is
# followed from every one.
function(store_door_include_targets file path out)
  set(found)
  if(IS_ABSOLUTE "${path}")
    set(tries "${path}")
  else()
    get_filename_component(dir ${file} DIRECTORY)
    set(tries "${dir}/${path}" "${CMAKE_SOURCE_DIR}/${path}")
    cmake_path(SET rel NORMALIZE "${path}")
    if(rel MATCHES "^\\.\\.")
      file(GLOB roots LIST_DIRECTORIES true ${CMAKE_BINARY_DIR}/include/*)
      foreach(root ${roots})
        list(APPEND tries "${root}/${path}")
      endforeach()
    endif()
  endif()
  foreach(t ${tries})
    cmake_path(SET n NORMALIZE "${t}")
    string(REGEX REPLACE "^${CMAKE_BINARY_DIR}/include/[^/]+/" "${CMAKE_SOURCE_DIR}/" n "${n}")
    # A file reached through a link is the file linked to.
    if(EXISTS "${n}")
      file(REAL_PATH "${n}" n)
    endif()
    list(APPEND found "${n}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Whether `text` defines anything in a namespace named test, or a class of
# one by its qualified name: the peers that production headers befriend are
# the tests' own, so that no production file reaches a class's private
# members through one. Forward declarations (what a friend line needs) pass.
function(store_door_defines_peer text out)
  set(s "[ \t\r\n]")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  set(opens "namespace${s}+(${id}${s}*::${s}*)*test(${s}*::${s}*${id})*${s}*{")
  string(REGEX REPLACE "${opens}(${s}*(struct|class)${s}+${id}${s}*;)*${s}*}" "" rest "${text}")
  set(qualified "(struct|class|union)${s}+(::${s}*)?(${id}${s}*::${s}*)*test${s}*::${s}*${id}${s}*(final${s}*)?[{:]")
  if(rest MATCHES "${opens}" OR text MATCHES "${qualified}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The text of `file` as the compiler reads its lines: a backslash at a
# line's end joins the next line to it, in a directive's name or path alike.
function(store_door_read file out)
  file(READ ${file} text)
  string(REGEX REPLACE "\\\\\r?\n" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The directives of `text` named by the regex `names`, one line each.
function(store_door_directives text names out)
  string(REGEX MATCHALL "\n[ \t]*#[ \t]*(${names})[^\n]*" lines "\n${text}")
  list(TRANSFORM lines REPLACE "^\n" "")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The files that `file` includes, as the compiler finds them (each include
# by every place it may be found), into `out`; "<macro>" for an include
# through a macro.
function(store_door_includes file out)
  set(found)
  store_door_read(${file} text)
  store_door_directives("${text}" "include|include_next|import" includes)
  foreach(line ${includes})
    if(NOT line MATCHES "^[ \t]*#[ \t]*[a-z_]+[ \t]*[<\"]([^>\"]*)[>\"]")
      list(APPEND found "<macro>")
      continue()
    endif()
    store_door_include_targets(${file} "${CMAKE_MATCH_1}" targets)
    list(APPEND found ${targets})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The files whose include gives a file the key-value map: its header, the
# homes, and every header of the store that includes one of those, however
# many includes down (the store's parts' header carries the map to its
# connection's parts).
function(store_door_map_files out)
  set(reached)
  foreach(file store/kv/kv.h ${EXECUTOR_KV_HOMES})
    file(REAL_PATH ${CMAKE_SOURCE_DIR}/executor/${file} real)
    list(APPEND reached ${real} ${CMAKE_SOURCE_DIR}/executor/${file})
  endforeach()
  file(GLOB_RECURSE headers ${CMAKE_SOURCE_DIR}/executor/store/*.h)
  set(grown TRUE)
  while(grown)
    set(grown FALSE)
    foreach(h ${headers})
      if(h IN_LIST reached)
        continue()
      endif()
      store_door_includes(${h} targets)
      foreach(t ${targets})
        if(t IN_LIST reached)
          list(APPEND reached ${h})
          set(grown TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# Sources among `files` that define an owner macro themselves (the door's
# header then compiles anywhere); production sources that define a test
# peer; production sources outside the store that name SQLite (its header
# or any of its calls); and, unless they are homes, production sources that
# include the key-value map's header, a home or a store header that carries
# the map, by any spelling of its path, or call the map's accessor, name its
# class or alias the accessor. The homes alone compile with the map's
# definition, apart from the other files of their library
# (store_door_keep_apart), so the header's #error is the door, this scan of
# the includes a second line and that of the calls a third. Each as
# "<file>: <why>".
function(store_door_breaches out)
  set(found)
  store_door_map_files(reached)
  # SQLite's header is a system header, reachable from every library; its
  # names all start so, in its header and its calls alike.
  set(sqlite "(^|[^A-Za-z0-9_])[Ss][Qq][Ll][Ii][Tt][Ee]3")
  set(w "[^A-Za-z0-9_]")
  # Blanks and comments between a name's parts.
  set(gap "([ \t\r\n]|/\\*[^*]*\\*/)*")
  set(calls "(^|${w})kv${gap}\\(${gap}\\)|::${gap}kv(${w}|$)|(^|${w})KeyValues(${w}|$)")
  set(alias "#[ \t]*define[^\n]*${w}kv(${w}|$)")
  foreach(f ${ARGN})
    store_door_read(${f} text)
    store_door_directives("${text}" "define[ \t]+EXECUTOR_(TABLE_OWNER|STORE_INSIDE|KV_HOME)" defines)
    if(defines)
      list(APPEND found "${f}: defines an owner macro")
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    # The tests and benchmarks reach the store through their harness.
    if(rel MATCHES "^(tests|bench)/")
      continue()
    endif()
    store_door_defines_peer("${text}" peer)
    if(peer)
      list(APPEND found "${f}: defines a test peer, which only the tests define (production headers declare them)")
    endif()
    if(NOT rel MATCHES "^executor/store/" AND text MATCHES "${sqlite}")
      list(APPEND found "${f}: names SQLite, which only the store and the tests do (ask the table's owner)")
    endif()
    string(REGEX REPLACE "^executor/" "" rel "${rel}")
    if(rel IN_LIST EXECUTOR_KV_HOMES OR rel IN_LIST STORE_DOOR_MAP_ITSELF)
      continue()
    endif()
    if(text MATCHES "${calls}" OR text MATCHES "${alias}")
      list(APPEND found "${f}: reaches the key-value map outside its homes (EXECUTOR_KV_HOMES)")
    endif()
    # The store compiles as the map's owner: its parts' header carries the
    # map to the connection's parts, so only the calls are kept out of its
    # other files.
    if(rel MATCHES "^store/")
      continue()
    endif()
    store_door_includes(${f} targets)
    if("<macro>" IN_LIST targets)
      list(APPEND found "${f}: includes through a macro, which this check cannot follow")
    endif()
    foreach(t ${targets})
      if(t IN_LIST reached)
        file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${t})
        list(APPEND found "${f}: includes ${shown} outside the key-value map's homes (EXECUTOR_KV_HOMES)")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The targets whose usage requirements (definitions, include folders, their
# own links) `entries` pass on: each entry and, through it, what that one
# passes on in turn, imported targets as well (a wrapper imported over the
# test harness passes the harness on). A static library's private links
# ($<LINK_ONLY:...>) pass on no usage; `with_link_only` follows them as
# well, for what ends up linked.
function(store_door_reach out with_link_only)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo e)
    string(REGEX REPLACE "::@\\(.*\\)$" "" e "${e}")
    if(e MATCHES "^\\$<LINK_ONLY:(.*)>$")
      if(NOT with_link_only)
        continue()
      endif()
      set(e "${CMAKE_MATCH_1}")
    endif()
    set(names "${e}")
    if(e MATCHES "\\$<")
      string(REGEX MATCHALL "[A-Za-z0-9_.+-]+" names "${e}")
    endif()
    foreach(n ${names})
      if(NOT TARGET ${n} OR n IN_LIST seen)
        continue()
      endif()
      get_target_property(aliased ${n} ALIASED_TARGET)
      if(aliased)
        set(n ${aliased})
      endif()
      if(n IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${n})
      # An imported target may also name its links the older way.
      foreach(p INTERFACE_LINK_LIBRARIES IMPORTED_LINK_INTERFACE_LIBRARIES)
        get_target_property(next ${n} ${p})
        if(next)
          list(APPEND todo ${next})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# The programs that use the test harness, as the functions that make them
# name them (executor_tests, fuzz_group and the benchmarks' block): a target
# is a harness user because one of those made it, never for its sources,
# which any target may list.
set(STORE_DOOR_HARNESS_USER_NAMES "^(test_.+|fuzz_.+|fuzz_replay_.+|bench_.+)$")
function(store_door_harness_user)
  foreach(t ${ARGN})
    if(NOT t MATCHES "${STORE_DOOR_HARNESS_USER_NAMES}")
      message(FATAL_ERROR "${t} is named as a user of the test harness, which only the tests, fuzz targets \
and benchmarks are (test_<folder>, fuzz_<entry>, fuzz_replay_<group>, bench_<area>)")
    endif()
    set_property(GLOBAL APPEND PROPERTY EXECUTOR_HARNESS_USERS ${t})
  endforeach()
endfunction()

# Link breaches of a target `name` with the link list `links`, each as
# "<name>: <why>". The harnesses and the programs made as their users
# (store_door_harness_user) may reach them; every other target is
# production and reaches neither the test harness nor, but where the door is
# its own, a store door, however many links away; and only the store and
# the harness users link SQLite.
function(store_door_link_breaches out name links)
  set(found)
  get_property(users GLOBAL PROPERTY EXECUTOR_HARNESS_USERS)
  set(harness_user FALSE)
  if(name IN_LIST STORE_DOOR_HARNESSES OR (name IN_LIST users AND name MATCHES "${STORE_DOOR_HARNESS_USER_NAMES}"))
    set(harness_user TRUE)
  endif()
  store_door_reach(linked TRUE ${links})
  store_door_reach(used FALSE ${links})
  if(NOT harness_user)
    foreach(harness ${STORE_DOOR_HARNESSES})
      if(harness IN_LIST linked)
        list(APPEND found "${name}: links the test harness ${harness}, which production code never does")
      endif()
    endforeach()
  endif()
  if(NOT harness_user AND NOT name STREQUAL "executor_store" AND "${links}" MATCHES "[Ss][Qq][Ll][Ii][Tt][Ee]3")
    list(APPEND found "${name}: links SQLite, which only the store and the tests do")
  endif()
  foreach(door sql kv raw)
    if("executor_store_${door}" IN_LIST used AND NOT harness_user AND NOT name IN_LIST may_${door})
      list(JOIN may_${door} ", " allowed)
      list(APPEND found "${name}: reaches executor_store_${door}, which is for ${allowed} alone \
(name the library in EXECUTOR_TABLE_OWNERS or a home in EXECUTOR_KV_HOMES)")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Every target of `dir` and the folders below it.
function(store_door_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    store_door_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(store_doors_check)
  # The harnesses seed and read the database directly.
  set(STORE_DOOR_HARNESSES test_support fuzz_support)
  set(harnesses ${STORE_DOOR_HARNESSES})
  store_door_home_libraries(homes)
  set(may_sql ${EXECUTOR_TABLE_OWNERS} ${harnesses} executor_store_raw)
  set(may_kv ${homes} ${harnesses})
  set(may_raw ${harnesses})
  set(doors executor_store_sql executor_store_kv executor_store_raw)
  list(TRANSFORM EXECUTOR_KV_HOMES PREPEND ${CMAKE_SOURCE_DIR}/executor/ OUTPUT_VARIABLE home_files)
  set(macros "EXECUTOR_(TABLE_OWNER|STORE_INSIDE|KV_HOME)")
  store_door_targets(${CMAKE_SOURCE_DIR} targets)
  get_property(dir_defs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_DEFINITIONS)
  get_property(dir_opts DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  if("${dir_defs};${dir_opts};${CMAKE_CXX_FLAGS}" MATCHES "${macros}")
    message(FATAL_ERROR "An owner macro is defined for every target: only the store's doors define them")
  endif()
  set(link_breaches)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    endif()
    set(seen "")
    foreach(p ${props})
      get_target_property(v ${t} ${p})
      if(v)
        string(APPEND seen ";${v}")
      endif()
    endforeach()
    set(links "")
    foreach(p LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(v ${t} ${p})
      if(v AND (p STREQUAL "INTERFACE_LINK_LIBRARIES" OR NOT type STREQUAL "INTERFACE_LIBRARY"))
        list(APPEND links ${v})
      endif()
    endforeach()
    get_target_property(srcs ${t} SOURCES)
    if(srcs)
      foreach(src ${srcs})
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          get_source_file_property(sd ${src} TARGET_DIRECTORY ${t} COMPILE_DEFINITIONS)
          get_source_file_property(so ${src} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
          # A home's own definition is the door's (store_door_keep_apart).
          if(src IN_LIST home_files)
            list(REMOVE_ITEM sd EXECUTOR_KV_HOME)
          endif()
          string(APPEND seen ";${sd};${so}")
        endif()
      endforeach()
    endif()
    # An owner of tables compiles as the owner it is, as store_doors_link
    # names it, and with no other door's macro.
    if(t IN_LIST EXECUTOR_TABLE_OWNERS)
      store_door_owner_name(${t} name)
      string(REPLACE ";EXECUTOR_TABLE_OWNER=${name};" ";" seen "${seen};")
    endif()
    if(seen MATCHES "${macros}" AND NOT t STREQUAL "executor_store" AND NOT t IN_LIST doors
        AND NOT t IN_LIST harnesses)
      message(FATAL_ERROR "${t} defines an owner macro itself: it gets the store's doors by linking them")
    endif()
    store_door_link_breaches(found ${t} "${links}")
    list(APPEND link_breaches ${found})
  endforeach()
  if(link_breaches)
    list(JOIN link_breaches "\n  " shown)
    message(FATAL_ERROR "The store's doors are linked around the build:\n  ${shown}")
  endif()
  # The link check itself catches the side door it is for: a production
  # library (one of the web routes') that links the test harness, which
  # links every door PUBLIC, passes neither the harness nor a door on.
  # The shipped program counts as production whatever sources it is given
  # (one of the tests' among them), and so does a library that links SQLite.
  foreach(probe executor_api zentrovia-executor-server)
    store_door_link_breaches(caught ${probe} "test_support;SQLite::SQLite3")
    foreach(want "links the test harness test_support" "reaches executor_store_kv" "links SQLite")
      if(NOT caught MATCHES "${want}")
        message(FATAL_ERROR "${probe} linking test_support and SQLite passed the link check:\n  ${caught}")
      endif()
    endforeach()
  endforeach()
  # And through a wrapper imported over the harness, which the build makes
  # nothing of but its links.
  add_library(store_door_probe_wrapper INTERFACE IMPORTED)
  set_target_properties(store_door_probe_wrapper PROPERTIES INTERFACE_LINK_LIBRARIES test_support)
  store_door_link_breaches(caught executor_api store_door_probe_wrapper)
  if(NOT caught MATCHES "links the test harness test_support")
    message(FATAL_ERROR "executor_api linking test_support through an imported target passed the link check")
  endif()
  # Every home compiles apart (store_door_keep_apart), in every target that
  # builds it.
  foreach(home ${EXECUTOR_KV_HOMES})
    store_door_library_of(${home} lib)
    get_target_property(unity ${lib} UNITY_BUILD)
    get_source_file_property(apart ${CMAKE_SOURCE_DIR}/executor/${home} TARGET_DIRECTORY ${lib}
      SKIP_UNITY_BUILD_INCLUSION)
    if(unity AND NOT apart)
      message(FATAL_ERROR "executor/${home} shares a unit with other files of ${lib}, whose calls it would serve")
    endif()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/executor/*.h ${CMAKE_SOURCE_DIR}/executor/*.cpp
    ${CMAKE_SOURCE_DIR}/tests/*.h ${CMAKE_SOURCE_DIR}/tests/*.cpp
    ${CMAKE_SOURCE_DIR}/bench/*.h ${CMAKE_SOURCE_DIR}/bench/*.cpp
    ${CMAKE_SOURCE_DIR}/desktop/*.h ${CMAKE_SOURCE_DIR}/desktop/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/executor/store/(sql|kv|raw)/")
  store_door_breaches(breaches ${sources})
  if(breaches)
    list(JOIN breaches "\n  " shown)
    message(FATAL_ERROR "The store's doors are reached around the build:\n  ${shown}")
  endif()
  # The scan itself catches each side door it is for (each probe but the
  # peers' compiles where it stands: see store_probe and store_home_probe).
  foreach(probe owner_define kv_path_spelling kv_spliced_include kv_bound_reference kv_parts_header kv_comment_call
      kv_member_pointer sqlite_call test_peer test_peer_qualified)
    store_door_breaches(caught ${CMAKE_SOURCE_DIR}/cmake/probes/${probe}.cpp)
    if(NOT caught)
      message(FATAL_ERROR "cmake/probes/${probe}.cpp takes a side door, yet the scan let it pass")
    endif()
  endforeach()
endfunction()
