add_executable(scanner_tests
  ${CMAKE_CURRENT_LIST_DIR}/glob_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gitignore_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ignore_filter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/real_path_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walker_test.cpp
)
target_link_libraries(scanner_tests PRIVATE qorra_atlas_scanner GTest::gtest_main)
gtest_discover_tests(scanner_tests DISCOVERY_MODE PRE_TEST)
