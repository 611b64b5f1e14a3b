add_executable(engine_tests
  ${CMAKE_CURRENT_LIST_DIR}/edges_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/span_scoring_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/git_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/staleness_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_summary_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_worker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_artifacts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_imports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/close_turn_test.cpp
)
target_include_directories(engine_tests PRIVATE ${CMAKE_SOURCE_DIR}/qorra-atlas/src/engine)
target_link_libraries(engine_tests PRIVATE qorra_atlas_engine Python::Python GTest::gtest_main)
gtest_discover_tests(engine_tests DISCOVERY_MODE PRE_TEST)
