# Helpers that every package uses: one library per folder under src/, one test
# executable per package, all sharing one precompiled header of the heavy
# third-party headers.

set(KESTRUNE_SRC_DIR "${PROJECT_SOURCE_DIR}/src")

# The heavy third-party headers and the standard headers that a hundred or more of our
# files include: every batch would otherwise parse them again.
set(KESTRUNE_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <memory>
  <functional> <optional> <expected> <map> <mutex> <algorithm> <cstdint> <filesystem>
  <thread> <chrono> <set> <atomic> <utility> <fstream> <cerrno> <condition_variable>
  <array> <span> <sstream> <unordered_map> <variant>)

function(kestrune_pch)
  file(WRITE "${PROJECT_BINARY_DIR}/kestrune_pch.cpp" "")
  add_library(kestrune_pch OBJECT "${PROJECT_BINARY_DIR}/kestrune_pch.cpp")
  target_link_libraries(kestrune_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(kestrune_pch PRIVATE ${KESTRUNE_PCH_HEADERS})
  # The tests' own: the same headers and GoogleTest's, which every test unit includes.
  file(WRITE "${PROJECT_BINARY_DIR}/kestrune_test_pch.cpp" "")
  add_library(kestrune_test_pch OBJECT "${PROJECT_BINARY_DIR}/kestrune_test_pch.cpp")
  target_link_libraries(kestrune_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(kestrune_test_pch PRIVATE ${KESTRUNE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  # Compiled as the test programs' units are (see the sanitizer options).
  set_property(TARGET kestrune_test_pch PROPERTY KESTRUNE_TEST_UNITS ON)
endfunction()

# Files of the batched builds that are compiled alone, by path under src/, and why.
# A program's or package's file-local names must differ from one another's, since a
# batch compiles them as one unit; these do not yet. Mend the clash and drop the line
# rather than add to the list.
set(KESTRUNE_UNITY_ALONE
  # Xlib's macros (Bool, Status, None) would break the headers of the files after it.
  desktop/app/x_close_test_util.cpp
  # Its Impl holds a type of its anonymous namespace, which a header-like include
  # may not (-Wsubobject-linkage).
  pagetest/browser_harness.cpp
  # Helpers, constants or test-double types of the same name as another file's of
  # the same program, or calls that another file's using-directive makes ambiguous.
  agent/store/session_repair_save_test.cpp
  tool/builtin/notebook_edit_test.cpp)

# Batches the target's files when the build asks for batches, keeping the files of
# KESTRUNE_UNITY_ALONE out of them.
function(_kestrune_unity target batch)
  if(NOT KESTRUNE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  get_target_property(sources ${target} SOURCES)
  _kestrune_unity_alone(${sources})
endfunction()

# Keeps the given sources of the folder out of the batches if KESTRUNE_UNITY_ALONE names them.
function(_kestrune_unity_alone)
  if(NOT KESTRUNE_UNITY)
    return()
  endif()
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${KESTRUNE_SRC_DIR}" "${path}")
    if(rel IN_LIST KESTRUNE_UNITY_ALONE)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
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
    _kestrune_unity(${target} ${KESTRUNE_LIBRARY_BATCH})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${KESTRUNE_SRC_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  endif()
  add_library(kestrune::${name} ALIAS ${target})
endfunction()

# kestrune_path_definitions(<target> NAME VALUE [NAME VALUE ...]) defines each NAME,
# a path of this checkout or build tree, as a string for the target's sources. The
# definitions go into a header of the build tree that every source of the target
# includes first, not onto the compile line: a path on the compile line would make each
# object depend on where the tree lives, and ccache could not reuse it for a clone
# elsewhere. A source that never names the path preprocesses to the same text wherever
# the tree is; and since no source carries a definition of its own, every source can
# join its target's batches.
function(kestrune_path_definitions target)
  get_property(calls TARGET ${target} PROPERTY KESTRUNE_PATH_HEADERS)
  list(LENGTH calls n)
  # The compiler uses a precompiled header only while nothing precedes it, and the
  # one CMake adds comes after every option given here: a target that reuses one
  # therefore includes it first itself (CMake's own include of it then adds nothing).
  # Decided once the folder's list has run, since a source may be told to skip the
  # precompiled header after this.
  get_target_property(pch_from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(n EQUAL 0 AND pch_from)
    # A deferred call reads its arguments' variables when it runs: EVAL fixes them now.
    set(pch "${PROJECT_BINARY_DIR}/CMakeFiles/${pch_from}.dir/cmake_pch.hxx")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kestrune_pch_first [[${target}]] [[${pch}]])")
  endif()
  set(header "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths_${n}.h")
  set(text "// Generated by kestrune_path_definitions: paths of this checkout and build tree.\n#pragma once\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND text "#define ${name} \"${value}\"\n")
  endwhile()
  file(GENERATE OUTPUT "${header}" CONTENT "${text}")
  set_property(TARGET ${target} APPEND PROPERTY KESTRUNE_PATH_HEADERS "${header}")
  target_compile_options(${target} PRIVATE "SHELL:-include \"${header}\"")
endfunction()

# Puts the precompiled header pch before every other include of target's units,
# unless one of its sources skips it (its flags differ from the header's).
function(_kestrune_pch_first target pch)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(skip "${source}" SKIP_PRECOMPILE_HEADERS)
    if(skip)
      return()
    endif()
  endforeach()
  target_compile_options(${target} BEFORE PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include \"${pch}\">")
endfunction()

# The memory file system the tests make their folders on, when the machine has one with
# room for them: a container's /dev/shm is often 64 MB, which the kill loops' stores and
# vaults outgrow. The whole suite at -j11 held at most 73 MB there at once, so the 2 GB
# asked for leave room for many more cores. Off, only the kill loops (HEAVY) use it and
# every other test keeps TMPDIR as it is.
option(KESTRUNE_TESTS_IN_MEMORY "Give the tests' temporary folders a memory file system where there is room" ON)
# A folder given as KESTRUNE_MEMORY_TMPDIR is used as it is.
set(KESTRUNE_MEMORY_TMPDIR "" CACHE PATH "The tests' memory folder (empty: /dev/shm where it has room)")
if(NOT KESTRUNE_MEMORY_TMPDIR AND IS_DIRECTORY /dev/shm)
  execute_process(COMMAND df --output=avail -B1M /dev/shm OUTPUT_VARIABLE _shm_avail
                  RESULT_VARIABLE _shm_rc ERROR_QUIET)
  string(REGEX MATCH "[0-9]+" _shm_avail "${_shm_avail}")
  if(_shm_rc EQUAL 0 AND _shm_avail AND _shm_avail GREATER_EQUAL 2048)
    set(KESTRUNE_MEMORY_TMPDIR /dev/shm)
  endif()
endif()

# kestrune_test(<name> SOURCES a_test.cpp ... DEPS kestrune::<pkg> ... [LABELS l ...]
#               [HEAVY pattern ...] [DISK pattern ...])
# builds <name>_test with GoogleTest and registers every test case with CTest. The
# cases that HEAVY names (gtest filter patterns such as "InstallCrashTest.*") load the
# machine for long, kill loops and the like: they share one CTest resource lock, so
# two of them never run at once and the rest of the suite keeps its share of it. They
# also start first: one after another they take minutes, and begun last (a new
# checkout has no timings of an earlier run to order by) they would run alone at the
# end while the other cores wait.
# TMPDIR is the memory file system (KESTRUNE_MEMORY_TMPDIR) for every case but those
# that DISK names: the cases about the disk itself, which keep TMPDIR as it is (a move
# across two file systems needs TMPDIR on another one than /dev/shm). Everything else
# writes files only to read them back, which the page cache answers whether or not they
# reached a disk; the flushes are still made, and cost nothing instead of waiting for a
# busy disk. The cases are registered once the folder's list has run, so a later
# kestrune_tests_in of the same program can name its own DISK cases.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;HEAVY;DISK" ${ARGN})
  set(target "${name}_test")
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${KESTRUNE_SRC_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM kestrune_test_pch)
  # Its units take fewer of the sanitizers' checks than the packages it tests (see the
  # sanitizer options in CMakeLists.txt).
  set_property(TARGET ${target} PROPERTY KESTRUNE_TEST_UNITS ON)
  _kestrune_unity(${target} ${KESTRUNE_TEST_BATCH})
  # Fixtures are found by this absolute path, so a test binary passes when started by
  # hand from any directory.
  kestrune_path_definitions(${target} KESTRUNE_TESTDATA "${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # A test that hangs fails after this long instead of holding the whole run; it
  # leaves room for a loaded two-core machine under the sanitizers.
  set(props PROPERTIES TIMEOUT 600)
  # Undefined behaviour traps in the sanitizer build, an illegal instruction: the
  # address sanitizer then prints the stack, whose line tables name the check.
  if(KESTRUNE_SANITIZE)
    list(APPEND props ENVIRONMENT "ASAN_OPTIONS=handle_sigill=1")
  endif()
  # The HTTP library comes uninstrumented: ThreadSanitizer cannot see its own locks and
  # reports races inside it that are none.
  if(KESTRUNE_TSAN)
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
    if("tsan" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY KESTRUNE_TSAN_TESTS ${target})
    endif()
  endif()
  set_property(TARGET ${target} PROPERTY KESTRUNE_TEST_PROPS "${props}")
  set_property(TARGET ${target} PROPERTY KESTRUNE_HEAVY "${ARG_HEAVY}")
  set_property(TARGET ${target} PROPERTY KESTRUNE_DISK "${ARG_DISK}")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _kestrune_discover [[${target}]])")
endfunction()

# Registers the cases of test program target with CTest in three disjoint sets: the
# HEAVY ones (the lock, first, in memory), the DISK ones that are not HEAVY (TMPDIR as
# it is) and the rest (in memory where the suite is).
function(_kestrune_discover target)
  get_property(props TARGET ${target} PROPERTY KESTRUNE_TEST_PROPS)
  get_property(heavy_list TARGET ${target} PROPERTY KESTRUNE_HEAVY)
  get_property(disk_list TARGET ${target} PROPERTY KESTRUNE_DISK)
  list(JOIN heavy_list ":" heavy)
  list(JOIN disk_list ":" disk)
  set(memory_tmp "")
  if(KESTRUNE_MEMORY_TMPDIR)
    set(memory_tmp ENVIRONMENT_MODIFICATION "TMPDIR=set:${KESTRUNE_MEMORY_TMPDIR}")
  endif()
  set(discover ${target} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" DISCOVERY_MODE PRE_TEST
               DISCOVERY_TIMEOUT 60)
  if(heavy)
    # A kill loop tests the order of a change's file steps, which the page cache keeps
    # whether or not they reached the disk: its hundreds of flushes took ten to twenty
    # times as long on a busy disk. In memory whether or not the rest of the suite is.
    gtest_discover_tests(${discover} TEST_FILTER "${heavy}" ${props} RESOURCE_LOCK heavy COST 1000 ${memory_tmp})
  endif()
  if(disk)
    set(filter "${disk}")
    if(heavy)
      set(filter "${disk}-${heavy}")
    endif()
    gtest_discover_tests(${discover} TEST_FILTER "${filter}" ${props})
  endif()
  set(filter "")
  if(heavy OR disk)
    string(JOIN ":" rest ${heavy} ${disk})
    set(filter TEST_FILTER "-${rest}")
  endif()
  if(NOT KESTRUNE_TESTS_IN_MEMORY)
    set(memory_tmp "")
  endif()
  gtest_discover_tests(${discover} ${filter} ${props} ${memory_tmp})
endfunction()

# kestrune_tests_in(<name> SOURCES a_test.cpp ... DEPS kestrune::<pkg> ... [LABELS l ...]
#                   [DISK pattern ...])
# adds test files to the shared test program <name>_test of a folder: the first call
# makes it as kestrune_test does, the later calls of the folder add their files and
# packages, and their path definitions go to <name>_test. Programs that link the same
# packages pay the same headers and the same library templates again for each unit;
# one program compiles their files in batches of its own and pays them once a batch
# (about nine CPU seconds a desktop program under the sanitizers). Each case still runs
# in a process of its own. Every part carries the program's labels; cases that need a
# machine to themselves (HEAVY) stay in a program of their own; a part's cases about the
# disk (DISK) keep TMPDIR as it is, as in kestrune_test.
function(kestrune_tests_in name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;DISK" ${ARGN})
  set(target "${name}_test")
  if(NOT TARGET ${target})
    kestrune_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} DISK ${ARG_DISK})
    set_property(TARGET ${target} PROPERTY KESTRUNE_PART_LABELS "${ARG_LABELS}")
    return()
  endif()
  get_property(labels TARGET ${target} PROPERTY KESTRUNE_PART_LABELS)
  if(NOT "${labels}" STREQUAL "${ARG_LABELS}")
    message(FATAL_ERROR "${target}: its parts carry different labels (${labels} and ${ARG_LABELS})")
  endif()
  target_sources(${target} PRIVATE ${ARG_SOURCES})
  set_property(TARGET ${target} APPEND PROPERTY KESTRUNE_DISK ${ARG_DISK})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  _kestrune_unity_alone(${ARG_SOURCES})
endfunction()

# kestrune_stress(<name> SOURCES a_test.cpp ... DEPS kestrune::<pkg> ...) adds stress
# tests to the folder's one ThreadSanitizer program <name>_test (label "tsan").
function(kestrune_stress name)
  kestrune_tests_in(${name} ${ARGN} LABELS tsan)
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
