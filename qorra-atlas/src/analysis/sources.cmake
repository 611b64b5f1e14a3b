# The code-intelligence analyses over a loaded index: import-graph queries,
# impact, duplicates and architectural patterns (with the patterns table).
add_library(qorra_atlas_analysis STATIC
  ${CMAKE_CURRENT_LIST_DIR}/index_reads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/import_graph_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/impact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/duplicates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pattern_store.cpp
)
target_include_directories(qorra_atlas_analysis PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_atlas_analysis PUBLIC qorra_core qorra_atlas_storage qorra_atlas_engine
  PRIVATE fmt::fmt)
