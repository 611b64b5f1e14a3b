add_library(qorra_core_yaml INTERFACE)
target_include_directories(qorra_core_yaml INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_core_yaml INTERFACE qorra_core)
