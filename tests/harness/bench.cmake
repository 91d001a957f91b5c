# The dispatcher overhead benchmark (not a test): build/host/tests/dispatch_bench.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(dispatch_bench ${CMAKE_CURRENT_LIST_DIR}/bench/dispatch_bench.cpp)
  target_link_libraries(dispatch_bench PRIVATE kestrun_core benchmark::benchmark)
endif()
