# Generated grid levels (genmap), the compiler's phase benchmarks, and the
# phase timer behind bench/run_table.sh; off unless HEWMAP_BENCH is on, but
# for the generator and its library, which the visibility tests and the
# ThreadSanitizer run use on the small levels.
add_library(hwbenchgen STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mapgen.cpp)
target_link_libraries(hwbenchgen PUBLIC hwcommon)
# The ThreadSanitizer run lights and fills the visibility of a generated level too.
add_executable(genmap ${CMAKE_CURRENT_SOURCE_DIR}/genmap.cpp)
target_link_libraries(genmap PRIVATE hwbenchgen hwtestsupport)
if(HEWMAP_BENCH)
  find_package(benchmark REQUIRED)

  # The compile with a clock around each phase; the compiler and the lighter
  # have settings of the same names, so each gets a program of its own.
  add_library(hwcompilephases STATIC ${CMAKE_CURRENT_SOURCE_DIR}/compile_phases.cpp)
  target_link_libraries(hwcompilephases PUBLIC hwcompiler)
  add_executable(hewmap_phases ${CMAKE_CURRENT_SOURCE_DIR}/hewmap_phases.cpp)
  target_link_libraries(hewmap_phases PRIVATE hwcompilephases)

  add_executable(nearvis ${CMAKE_CURRENT_SOURCE_DIR}/nearvis.cpp)
  target_link_libraries(nearvis PRIVATE hwtestsupport)

  # The sampled visibility check on the levels too large for the tests.
  add_executable(vissample ${CMAKE_CURRENT_SOURCE_DIR}/vissample.cpp)
  target_link_libraries(vissample PRIVATE hwtestsupport)

  add_executable(glowbake_phases ${CMAKE_CURRENT_SOURCE_DIR}/glowbake_phases.cpp)
  target_link_libraries(glowbake_phases PRIVATE hwlighter)

  add_executable(compiler_bench ${CMAKE_CURRENT_SOURCE_DIR}/compiler_bench.cpp)
  target_link_libraries(compiler_bench PRIVATE hwcompilephases hwbenchgen hwtestsupport benchmark::benchmark)
endif()
