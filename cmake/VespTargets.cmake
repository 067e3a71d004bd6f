# Helpers every room uses to declare its tests, fuzz targets and benchmarks.
# In a fuzz build only libraries and fuzz targets are built.

if(NOT VESP_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
find_package(Threads REQUIRED)

# Precompiled headers. The targets of one kind (the GoogleTest tests) share a header set
# that is compiled once, in a small anchor target of its own with no flags or definitions
# beyond the kind's, and every target of the kind reuses it.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns them off, which also shows a file that leans
# on the set for an include it does not name.
set(VESP_PCH_ANCHOR_SOURCE ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)

# vesp_pch_anchor(kind LIBS lib ... HEADERS <h> ...) defines vesp_pch_<kind> once.
function(vesp_pch_anchor kind)
  if(TARGET vesp_pch_${kind})
    return()
  endif()
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  add_executable(vesp_pch_${kind} EXCLUDE_FROM_ALL ${VESP_PCH_ANCHOR_SOURCE})
  target_link_libraries(vesp_pch_${kind} PRIVATE ${P_LIBS})
  target_precompile_headers(vesp_pch_${kind} PRIVATE ${P_HEADERS})
endfunction()

# Only clang gains from it: it loads the header image lazily. GCC reads all of it (over
# 100 MB here) for every file, which costs about what parsing the headers would, and when
# it optimizes it reports libstdc++ flow warnings (array-bounds, stringop-overflow) through
# a precompiled header as if they were not in a system header, which -Werror turns into
# failures a plain compile never shows.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VESP_GTEST_PCH ON)
else()
  set(VESP_GTEST_PCH OFF)
endif()

# The headers nearly every GoogleTest test names.
set(VESP_GTEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cstdio>
    <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <optional> <random>
    <set> <sstream> <string> <thread> <vector>)

# A test program whose every case skipped shows as skipped in CTest ("Not Run"), not as
# passed. CTest marks a test skipped whenever the pattern matches, even when the program
# failed, so each pattern matches only a run's closing summary with no case passed and
# none failed, and only at the very end of the output: a failure, a crash or a sanitizer
# report after the summary leaves the test failed. A program where some cases ran shows as
# passed, its skipped cases listed in its output.
# GoogleTest: "[  PASSED  ] 0 tests." and the list of skipped tests closing the output.
set(VESP_GTEST_SKIP_REGEX
    "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
# Qt Test counts initTestCase and cleanupTestCase as passed, so two passes at most mean
# that no test function passed ("SKIP   :" lines above name what was skipped).
set(VESP_QTEST_SKIP_REGEX
    "\nTotals: [0-2] passed, 0 failed, [1-9][0-9]* skipped, 0 blacklisted, [0-9]+ms\n\\*+ Finished testing of [^\n]* \\*+\n$")

# vesp_add_gtest(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s])
function(vesp_add_gtest name)
  if(VESP_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VESP_SANITIZE AND "nosan" IN_LIST T_LABELS)
    # Never run under the sanitizers: there it is neither built by default nor registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(VESP_GTEST_PCH)
    vesp_pch_anchor(gtest LIBS GTest::gtest Threads::Threads HEADERS ${VESP_GTEST_PCH_HEADERS})
    target_precompile_headers(${name} REUSE_FROM vesp_pch_gtest)
    # The set is C++ only; a C source in a test (a header's C check) compiles without it,
    # or CMake looks for a C image the anchor never makes.
    foreach(source ${T_SOURCES})
      if(source MATCHES "\\.c$")
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  if(VESP_SANITIZE AND "nosan" IN_LIST T_LABELS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "unit;${T_LABELS}"
    SKIP_REGULAR_EXPRESSION "${VESP_GTEST_SKIP_REGEX}"
    ENVIRONMENT "VESP_SOURCE_DIR=${CMAKE_SOURCE_DIR};VESP_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# What the fuzz flavour's ctest runs is the fuzz targets alone: scripts/build.sh builds just
# these (and the libraries they link) there.
if(VESP_FUZZ)
  add_custom_target(vesp_fuzz_targets)
endif()

# vesp_add_fuzzer(name SOURCES a.cpp ... LIBS lib ... [CORPUS dir] [DICT file] [FLAGS -opt=v ...]
#                 [SECONDS s])
# The target is run by ctest for VESP_FUZZ_SECONDS, or for SECONDS times VESP_FUZZ_SECONDS
# / 10 when it needs longer (a slow target whose few thousand inputs in ten seconds reach
# little past its seeds); a crash fails the test. ctest runs the targets side by side, so
# their seconds add up to what CI spends on them per core: keep that sum small. DICT gives
# libFuzzer the tokens a parser compares against (which mutation alone rarely finds) and
# FLAGS the target's own run options, such as a -max_len its inputs need.
function(vesp_add_fuzzer name)
  if(NOT VESP_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;DICT;SECONDS" "SOURCES;LIBS;FLAGS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(vesp_fuzz_targets ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${work})
  set(seed_dirs ${work})
  if(F_CORPUS)
    list(APPEND seed_dirs ${F_CORPUS})
  endif()
  set(flags ${F_FLAGS})
  if(F_DICT)
    list(APPEND flags -dict=${F_DICT})
  endif()
  set(seconds ${VESP_FUZZ_SECONDS})
  if(F_SECONDS)
    math(EXPR seconds "${F_SECONDS} * ${VESP_FUZZ_SECONDS} / 10")
  endif()
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${seconds} -timeout=20 -rss_limit_mb=2048
                   ${flags} -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${seed_dirs})
  math(EXPR limit "${seconds} * 3 + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# vesp_add_benchmark(name SOURCES a.cpp ... LIBS lib ...)
# Benchmarks are not tests: scripts/bench.sh runs them and they print their ratios.
function(vesp_add_benchmark name)
  if(VESP_FUZZ OR VESP_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VESP_BENCHMARKS ${name})
endfunction()
