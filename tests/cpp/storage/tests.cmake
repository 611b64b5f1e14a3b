add_executable(storage_tests
  ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/migration_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/artifact_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/edge_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metadata_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_batch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grouped_write_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_index_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/moved_file_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foreign_log_test.cpp
)
target_include_directories(storage_tests PRIVATE ${CMAKE_SOURCE_DIR}/qorra-atlas/src/storage)
target_link_libraries(storage_tests PRIVATE qorra_atlas_storage ${QORRA_SQLITE_TARGET} GTest::gtest_main)
gtest_discover_tests(storage_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "storage.")
