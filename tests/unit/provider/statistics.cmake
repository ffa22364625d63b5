# Flow statistics on a manual clock.
ferrow_add_test(ferrow_unit_statistics
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_statistics_test.cpp
  LIBS ferrow_provider
  LABELS unit)
