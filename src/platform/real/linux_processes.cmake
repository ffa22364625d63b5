# The Linux process facilities (/proc). The audit tokens they build follow the attribution's layout.
target_sources(ferrow_platform_real PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux_processes.cpp)
target_link_libraries(ferrow_platform_real PUBLIC ferrow_attribution)
