# Benchmark programs (not tests), in build/host/tests/: dispatch_bench, the dispatcher's overhead;
# workload_bench, each REAL run function on one thread for a fixed count.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  foreach(bench dispatch_bench workload_bench)
    add_executable(${bench} ${CMAKE_CURRENT_LIST_DIR}/bench/${bench}.cpp)
    target_link_libraries(${bench} PRIVATE kestrun_core benchmark::benchmark)
  endforeach()
endif()
