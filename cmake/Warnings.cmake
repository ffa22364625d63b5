# Every target of ours gets these through ferrow_warnings; warnings are errors.
add_library(ferrow_warnings INTERFACE)
target_compile_options(ferrow_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  -Werror)
