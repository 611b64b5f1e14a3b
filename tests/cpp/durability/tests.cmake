add_executable(durability_tests
  ${CMAKE_CURRENT_LIST_DIR}/faulty_vfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_fault_test.cpp
)
# The interpreter is embedded (the scan parses through `ast`); SQLite is
# reached directly to put a failing file system under the index.
target_link_libraries(durability_tests PRIVATE qorra_atlas_engine ${QORRA_SQLITE_TARGET} Python::Python
  GTest::gtest_main)
gtest_discover_tests(durability_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
