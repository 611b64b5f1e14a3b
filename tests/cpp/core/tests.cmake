add_executable(core_tests
  ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
)
target_link_libraries(core_tests PRIVATE qorra_core GTest::gtest_main)
gtest_discover_tests(core_tests DISCOVERY_MODE PRE_TEST)
