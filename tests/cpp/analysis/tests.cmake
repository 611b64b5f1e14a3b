add_executable(analysis_tests
  ${CMAKE_CURRENT_LIST_DIR}/import_cycles_test.cpp
)
target_link_libraries(analysis_tests PRIVATE qorra_atlas_analysis Python::Python GTest::gtest_main)
gtest_discover_tests(analysis_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "analysis.")
