# Debian packages: libasio-dev (header-only, no CMake config), nlohmann-json3-dev,
# libutf8proc-dev, libgtest-dev, libbenchmark-dev.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio_standalone INTERFACE)
target_include_directories(asio_standalone SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)

if(FERROW_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(FERROW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
