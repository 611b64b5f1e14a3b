add_library(qorra_atlas_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/git.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/span_scoring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/staleness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/last_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atlas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/edges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_artifacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_imports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_kept_artifacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parallel_grep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/span_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_lock.cpp
)
target_include_directories(qorra_atlas_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
find_package(Threads REQUIRED)
target_link_libraries(qorra_atlas_engine PUBLIC Threads::Threads qorra_core qorra_atlas_storage qorra_atlas_scanner qorra_atlas_parser
  PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
