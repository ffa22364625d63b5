# Attribution of one flow: routed directly, from the owners cache, a fresh search over real processes.
add_executable(ferrow_bench_attribution ${CMAKE_CURRENT_LIST_DIR}/attribution_bench.cpp)
target_link_libraries(ferrow_bench_attribution PRIVATE
  ferrow_attribution ferrow_platform_real benchmark::benchmark ferrow_warnings)
