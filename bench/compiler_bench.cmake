# Generated grid levels (genmap), the compiler's phase benchmarks, and the
# phase timer behind bench/run_table.sh. Off unless HEWMAP_BENCH is on.
if(HEWMAP_BENCH)
  find_package(benchmark REQUIRED)
  add_library(hwbenchgen STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mapgen.cpp)
  target_link_libraries(hwbenchgen PUBLIC hwcommon)

  add_executable(genmap ${CMAKE_CURRENT_SOURCE_DIR}/genmap.cpp)
  target_link_libraries(genmap PRIVATE hwbenchgen hwtestsupport)

  # The compile with a clock around each phase; the compiler and the lighter
  # have settings of the same names, so each gets a program of its own.
  add_library(hwcompilephases STATIC ${CMAKE_CURRENT_SOURCE_DIR}/compile_phases.cpp)
  target_link_libraries(hwcompilephases PUBLIC hwcompiler)
  add_executable(hewmap_phases ${CMAKE_CURRENT_SOURCE_DIR}/hewmap_phases.cpp)
  target_link_libraries(hewmap_phases PRIVATE hwcompilephases)

  add_executable(nearvis ${CMAKE_CURRENT_SOURCE_DIR}/nearvis.cpp)
  target_link_libraries(nearvis PRIVATE hwcommon)

  add_executable(glowbake_phases ${CMAKE_CURRENT_SOURCE_DIR}/glowbake_phases.cpp)
  target_link_libraries(glowbake_phases PRIVATE hwlighter)

  add_executable(compiler_bench ${CMAKE_CURRENT_SOURCE_DIR}/compiler_bench.cpp)
  target_link_libraries(compiler_bench PRIVATE hwcompilephases hwbenchgen hwtestsupport benchmark::benchmark)
endif()
