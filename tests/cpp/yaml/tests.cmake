add_executable(yaml_tests
  ${CMAKE_CURRENT_LIST_DIR}/record_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_file_test.cpp
)
target_link_libraries(yaml_tests PRIVATE qorra_core_yaml qorra_firewall GTest::gtest_main)
gtest_discover_tests(yaml_tests DISCOVERY_MODE PRE_TEST)
