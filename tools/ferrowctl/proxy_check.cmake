# `ferrowctl proxy check CONFIG.json [--udp] [--target HOST:PORT]`
target_sources(ferrowctl PRIVATE ${CMAKE_CURRENT_LIST_DIR}/proxy_check.cpp)
target_link_libraries(ferrowctl PRIVATE ferrow_socks5 ferrow_model ferrow_platform_real)
