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
endfunction()

# kestrune_library(<name> SOURCES a.cpp ... DEPS kestrune::other ...)
# makes the target kestrune::<name> (nested packages use an underscore:
# provider/openai -> provider_openai). Headers are included from src/.
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target "kestrune_${name}")
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${KESTRUNE_SRC_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
                          PRIVATE ${ARG_PRIVATE_DEPS})
    target_precompile_headers(${target} REUSE_FROM kestrune_pch)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${KESTRUNE_SRC_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  endif()
  add_library(kestrune::${name} ALIAS ${target})
endfunction()

# kestrune_test(<name> SOURCES a_test.cpp ... DEPS kestrune::<pkg> ... [LABELS l ...])
# builds <name>_test with GoogleTest and registers every test case with CTest.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(target "${name}_test")
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${KESTRUNE_SRC_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM kestrune_pch)
  # Fixtures are found by this absolute path, so a test binary passes when started by
  # hand from any directory.
  target_compile_definitions(${target} PRIVATE KESTRUNE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # A test that hangs fails after this long instead of holding the whole run; it
  # leaves room for a loaded two-core machine under the sanitizers.
  set(props PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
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
