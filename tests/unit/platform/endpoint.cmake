# Address, host, port and endpoint value types.
ferrow_add_test(ferrow_unit_endpoint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cpp
  LIBS ferrow_platform
  LABELS unit)
