add_library(qorra_atlas_parser INTERFACE)
target_include_directories(qorra_atlas_parser INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_atlas_parser INTERFACE qorra_core)
