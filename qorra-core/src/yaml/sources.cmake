add_library(qorra_core_yaml STATIC
  ${CMAKE_CURRENT_LIST_DIR}/parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record.cpp
)
target_include_directories(qorra_core_yaml PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_core_yaml PUBLIC qorra_core fmt::fmt PRIVATE PkgConfig::YAML)
