add_executable(hash_tests
  ${CMAKE_CURRENT_LIST_DIR}/blake3_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blake3_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256_test.cpp
)
target_link_libraries(hash_tests PRIVATE qorra_core_hash GTest::gtest_main)
gtest_discover_tests(hash_tests DISCOVERY_MODE PRE_TEST)
