# FERROW_SANITIZE=address gives ASan+UBSan, FERROW_SANITIZE=thread gives TSan.
if(FERROW_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(FERROW_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT FERROW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FERROW_SANITIZE must be 'address', 'thread' or empty")
endif()

# GCC 12's flow analysis misreads the sanitizers' instrumentation of std::variant and friends and
# reports "may be used uninitialized" in the standard headers; the sanitizers themselves check
# the real thing at run time.
if(NOT FERROW_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
