# Helpers every room uses to declare its tests, fuzz targets and benchmarks.
# In a fuzz build only libraries and fuzz targets are built.

if(NOT VESP_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
find_package(Threads REQUIRED)

# vesp_add_gtest(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s])
function(vesp_add_gtest name)
  if(VESP_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "unit;${T_LABELS}"
    ENVIRONMENT "VESP_SOURCE_DIR=${CMAKE_SOURCE_DIR};VESP_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# vesp_add_fuzzer(name SOURCES a.cpp ... LIBS lib ... [CORPUS dir])
# The target is run by ctest for VESP_FUZZ_SECONDS; a crash fails the test.
function(vesp_add_fuzzer name)
  if(NOT VESP_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${work})
  set(seed_dirs ${work})
  if(F_CORPUS)
    list(APPEND seed_dirs ${F_CORPUS})
  endif()
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${VESP_FUZZ_SECONDS} -timeout=20 -rss_limit_mb=2048
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${seed_dirs})
  math(EXPR limit "${VESP_FUZZ_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# vesp_add_benchmark(name SOURCES a.cpp ... LIBS lib ...)
# Benchmarks are not tests: scripts/run.sh runs them and they print their ratios.
function(vesp_add_benchmark name)
  if(VESP_FUZZ OR VESP_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VESP_BENCHMARKS ${name})
endfunction()
