# The scripted process table.
target_sources(ferrow_platform_fake PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_processes.cpp)
