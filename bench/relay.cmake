# Relay benchmarks against Dante on loopback: a plain program (whole transfers), run as root by
# scripts/bench.sh. They drive the relays with the test fixtures, which exist only with tests on.
if(NOT TARGET ferrow_test_support)
  message(STATUS "Relay benchmarks skipped: they need the test fixtures (-DFERROW_BUILD_TESTS=ON)")
  return()
endif()
add_executable(ferrow_bench_relay
  ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_harness.cpp
)
target_include_directories(ferrow_bench_relay PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ferrow_bench_relay PRIVATE
  ferrow_relay ferrow_platform_real ferrow_test_support ferrow_warnings)
