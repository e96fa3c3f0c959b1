# Helpers that every package uses: one library per folder under src/, one test
# executable per package, all sharing one precompiled header of the heavy
# third-party headers.

set(KESTRUNE_SRC_DIR "${PROJECT_SOURCE_DIR}/src")

function(kestrune_pch)
  file(WRITE "${PROJECT_BINARY_DIR}/kestrune_pch.cpp" "")
  add_library(kestrune_pch OBJECT "${PROJECT_BINARY_DIR}/kestrune_pch.cpp")
  target_link_libraries(kestrune_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(kestrune_pch PRIVATE
    <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <memory>
    <functional> <optional> <expected> <map> <mutex>)
  # The tests' own: the same headers and GoogleTest's, which every test unit includes.
  file(WRITE "${PROJECT_BINARY_DIR}/kestrune_test_pch.cpp" "")
  add_library(kestrune_test_pch OBJECT "${PROJECT_BINARY_DIR}/kestrune_test_pch.cpp")
  target_link_libraries(kestrune_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(kestrune_test_pch PRIVATE
    <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <memory>
    <functional> <optional> <expected> <map> <mutex> <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# kestrune_library(<name> SOURCES a.cpp ... DEPS kestrune::other ...)
# makes the target kestrune::<name> (nested packages use an underscore:
# provider/openai -> provider_openai). Headers are included from src/.
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target "kestrune_${name}")
  if(ARG_SOURCES)
    add_library(${target} ${KESTRUNE_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${KESTRUNE_SRC_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
                          PRIVATE ${ARG_PRIVATE_DEPS})
    target_precompile_headers(${target} REUSE_FROM kestrune_pch)
    if(KESTRUNE_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${KESTRUNE_SRC_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  endif()
  add_library(kestrune::${name} ALIAS ${target})
endfunction()

# Whether file names word, itself or through a header of src/ that it includes. The
# answers are remembered for the whole configure run.
function(_kestrune_file_names file word out)
  set(key "_kestrune_names_${word}_${file}")
  get_property(known GLOBAL PROPERTY "${key}" SET)
  if(known)
    get_property(found GLOBAL PROPERTY "${key}")
    set(${out} ${found} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "${key}" FALSE)  # a header that includes itself ends here
  set(found FALSE)
  file(READ "${file}" text)
  string(FIND "${text}" "${word}" at)
  if(at GREATER -1)
    set(found TRUE)
  else()
    get_filename_component(dir "${file}" DIRECTORY)
    string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" rel "${line}")
      foreach(header "${KESTRUNE_SRC_DIR}/${rel}" "${dir}/${rel}")
        if(EXISTS "${header}" AND NOT IS_DIRECTORY "${header}")
          _kestrune_file_names("${header}" "${word}" sub)
          if(sub)
            set(found TRUE)
            break()
          endif()
        endif()
      endforeach()
      if(found)
        break()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY "${key}" ${found})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kestrune_path_definitions(<target> NAME VALUE [NAME VALUE ...]) defines each NAME,
# a path of this checkout or build tree, as a string for those sources of the target
# that use it. A path on every compile line would make each object depend on where
# the tree lives, and ccache could not reuse it for a clone elsewhere; so the other
# sources never see it. Changing a source re-runs the configure step, which finds a
# new use.
function(kestrune_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      if(NOT EXISTS "${path}")
        continue()  # generated while building
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      _kestrune_file_names("${path}" "${name}" uses)
      if(uses)
        set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} APPEND PROPERTY
                     COMPILE_DEFINITIONS "${name}=\"${value}\"")
      endif()
    endforeach()
  endwhile()
endfunction()

# kestrune_test(<name> SOURCES a_test.cpp ... DEPS kestrune::<pkg> ... [LABELS l ...]
#               [HEAVY pattern ...])
# builds <name>_test with GoogleTest and registers every test case with CTest. The
# cases that HEAVY names (gtest filter patterns such as "InstallCrashTest.*") load the
# machine for long, kill loops and the like: they share one CTest resource lock, so
# two of them never run at once and the rest of the suite keeps its share of it.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;HEAVY" ${ARGN})
  set(target "${name}_test")
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${KESTRUNE_SRC_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM kestrune_test_pch)
  # Fixtures are found by this absolute path, so a test binary passes when started by
  # hand from any directory.
  kestrune_path_definitions(${target} KESTRUNE_TESTDATA "${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # A test that hangs fails after this long instead of holding the whole run; it
  # leaves room for a loaded two-core machine under the sanitizers.
  set(props PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
    if("tsan" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY KESTRUNE_TSAN_TESTS ${target})
    endif()
  endif()
  set(rest "")
  if(ARG_HEAVY)
    list(JOIN ARG_HEAVY ":" heavy)
    set(rest TEST_FILTER "-${heavy}")
    gtest_discover_tests(${target}
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${heavy}"
      ${props} RESOURCE_LOCK heavy)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${rest}
    ${props})
endfunction()

# kestrune_bench(<name> SOURCES a_bench.cpp ... DEPS kestrune::<pkg> ...)
function(kestrune_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target "${name}_bench")
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${KESTRUNE_SRC_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_precompile_headers(${target} REUSE_FROM kestrune_pch)
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_BENCHES ${target})
endfunction()
