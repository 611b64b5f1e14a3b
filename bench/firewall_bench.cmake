add_executable(firewall_bench ${CMAKE_CURRENT_LIST_DIR}/firewall_bench.cpp)
target_link_libraries(firewall_bench PRIVATE qorra_firewall)
