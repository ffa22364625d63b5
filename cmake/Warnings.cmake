# Every target of ours gets these through ferrow_warnings; warnings are errors.
add_library(ferrow_warnings INTERFACE)
target_compile_options(ferrow_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  -Werror)

# GCC 12's optimiser reports impossible out-of-bounds copies inside libstdc++ itself (std::string
# and std::vector inserts) at -O2/-O3; these checks are left to newer compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ferrow_warnings INTERFACE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
endif()
