add_executable(firewall_lookup_tests
  ${CMAKE_CURRENT_LIST_DIR}/support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atlas_index_test.cpp
)
# The interpreter is embedded: a real index scans through `ast`, and the
# client gives up the interpreter lock while it waits for the index.
target_link_libraries(firewall_lookup_tests PRIVATE qorra_firewall_atlas Python::Python GTest::gtest_main)
# A broken hand-over of the index deadlocks rather than fails: bound the run.
gtest_discover_tests(firewall_lookup_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
