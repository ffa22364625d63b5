# `ferrowctl config check FILE`
target_sources(ferrowctl PRIVATE ${CMAKE_CURRENT_LIST_DIR}/config_check.cpp)
target_link_libraries(ferrowctl PRIVATE ferrow_model)
