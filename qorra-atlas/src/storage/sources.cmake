# Index storage: the SQLite layer, schema, migrations and the repository.
add_library(qorra_atlas_storage STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/moved_file_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/migrations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graphs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repository_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_ahead_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/artifact_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ranked_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/edge_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caller_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metadata_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maintenance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_record_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kept_rows.cpp
)
target_include_directories(qorra_atlas_storage PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_atlas_storage
  PUBLIC qorra_core
  PRIVATE ${QORRA_SQLITE_TARGET} nlohmann_json::nlohmann_json fmt::fmt)
