# Intercepted flows backed by real Linux sockets (TCP and UDP).
target_sources(ferrow_platform_real PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket_tcp_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_udp_flow.cpp
)
