# The probes of the store's boundary (cmake/probes/), each a source that must
# compile or must fail with its own words: named one a line, in any order,
# by store_probe, store_home_probe and store_unity_probe; store_probes_check
# then builds them all as one project (cmake/probes/project/) and checks
# each one's outcome. One project costs one configure and lets the
# compiles run side by side, where a project each cost a configure each.
# The check runs at the end of the top folder's configure, after every probe
# named anywhere in it.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL store_probes_check)

# store_probe(<name> compiles|<regex>): against the store's headers alone,
# what any library may ask of the store compiles, and each way around the
# owners fails with the regex's words.
function(store_probe name want)
  store_probe_add(${name} store "${want}" "should compile against the store's headers"
    "outside the owners of tables")
endfunction()

# store_home_probe(<name> [FAILS <regex>] [<compile flag>...]): beside a
# home of the key-value map (the map's header in reach, but not the
# definition, which only the homes compile with).
function(store_home_probe name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FAILS" "")
  set(want compiles)
  if(arg_FAILS)
    set(want "${arg_FAILS}")
  endif()
  store_probe_add(${name} home "${want}" "should compile beside a home of the key-value map" "beside a home"
    ${arg_UNPARSED_ARGUMENTS})
endfunction()

# store_unity_probe(<name>): in a unit beside a home, where a call to the map
# without its header must find the map's class incomplete.
function(store_unity_probe name)
  store_probe_add(${name} unity "incomplete type" "" "beside a home, in its unit")
endfunction()

# The probe noted for store_probes_check: its kind, what it must do, the
# words of the errors, and its compile flags.
function(store_probe_add name kind want compiles_words fails_words)
  set_property(GLOBAL APPEND PROPERTY STORE_PROBES ${name})
  set_property(GLOBAL PROPERTY STORE_PROBE_${name}_KIND ${kind})
  set_property(GLOBAL PROPERTY STORE_PROBE_${name}_WANT "${want}")
  set_property(GLOBAL PROPERTY STORE_PROBE_${name}_COMPILES "${compiles_words}")
  set_property(GLOBAL PROPERTY STORE_PROBE_${name}_FAILS "${fails_words}")
  set_property(GLOBAL PROPERTY STORE_PROBE_${name}_FLAGS "${ARGN}")
endfunction()

function(store_probes_check)
  get_property(names GLOBAL PROPERTY STORE_PROBES)
  set(dir ${CMAKE_BINARY_DIR}/probes)
  set(list "")
  foreach(name ${names})
    get_property(kind GLOBAL PROPERTY STORE_PROBE_${name}_KIND)
    get_property(flags GLOBAL PROPERTY STORE_PROBE_${name}_FLAGS)
    list(JOIN flags " " flags)
    string(APPEND list "store_probe_target(${name} ${kind} \"${flags}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/probes.cmake CONTENT "${list}")
  set(args -G ${CMAKE_GENERATOR} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    -DCMAKE_BUILD_TYPE= -DSTORE_PROBE_LIST=${dir}/probes.cmake -DPROBES=${CMAKE_SOURCE_DIR}/cmake/probes
    -DINCLUDES=${CMAKE_BINARY_DIR}/include -DSTORE_DOORS=${CMAKE_SOURCE_DIR}/cmake/store_doors.cmake
    -DLOGS=${dir}/logs)
  if(CMAKE_MAKE_PROGRAM)
    list(APPEND args -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
  endif()
  if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}/cmake/probes/project -B ${dir}/build ${args}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "The store's probes did not configure:\n${out}")
  endif()
  # Each probe's outcome is read afresh: a probe that compiled leaves its
  # library, one that failed its messages.
  file(REMOVE_RECURSE ${dir}/build/out ${dir}/logs)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(on_past_failures -k 0)
  else()
    set(on_past_failures -k)
  endif()
  if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  else()
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}/build -j ${jobs} -- ${on_past_failures}
    OUTPUT_QUIET ERROR_QUIET)
  foreach(name ${names})
    get_property(want GLOBAL PROPERTY STORE_PROBE_${name}_WANT)
    get_property(compiles_words GLOBAL PROPERTY STORE_PROBE_${name}_COMPILES)
    get_property(fails_words GLOBAL PROPERTY STORE_PROBE_${name}_FAILS)
    set(out "")
    if(EXISTS ${dir}/logs/probe_${name}.log)
      file(READ ${dir}/logs/probe_${name}.log out)
    endif()
    set(compiled FALSE)
    if(EXISTS ${dir}/build/out/${CMAKE_STATIC_LIBRARY_PREFIX}probe_${name}${CMAKE_STATIC_LIBRARY_SUFFIX})
      set(compiled TRUE)
    endif()
    if(want STREQUAL "compiles" AND NOT compiled)
      message(FATAL_ERROR "cmake/probes/${name}.cpp ${compiles_words}:\n${out}")
    elseif(NOT want STREQUAL "compiles" AND (compiled OR NOT out MATCHES "${want}"))
      message(FATAL_ERROR "cmake/probes/${name}.cpp must fail with \"${want}\" ${fails_words}:\n${out}")
    endif()
  endforeach()
endfunction()
