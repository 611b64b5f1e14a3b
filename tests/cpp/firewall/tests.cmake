add_executable(firewall_tests
  ${CMAKE_CURRENT_LIST_DIR}/matching_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/python_imports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/validator_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_events_test.cpp
)
target_link_libraries(firewall_tests PRIVATE qorra_firewall GTest::gtest_main)
gtest_discover_tests(firewall_tests DISCOVERY_MODE PRE_TEST)

# The interpreter is embedded: the scanner and the name rule are judged by
# its own `ast` and str.isidentifier.
add_executable(firewall_python_tests ${CMAKE_CURRENT_LIST_DIR}/python_imports_ast_test.cpp)
target_link_libraries(firewall_python_tests PRIVATE qorra_firewall Python::Python GTest::gtest_main)
gtest_discover_tests(firewall_python_tests DISCOVERY_MODE PRE_TEST)

# The scanner's portable path (what processors without SSE2 run), built from
# the same source with the byte-at-a-time masks and searches.
add_executable(firewall_scalar_scan_tests
  ${CMAKE_CURRENT_LIST_DIR}/python_imports_test.cpp
  ${PROJECT_SOURCE_DIR}/qorra-firewall/src/python_imports.cpp
)
target_compile_definitions(firewall_scalar_scan_tests PRIVATE QORRA_FIREWALL_SCALAR_SCAN)
target_include_directories(firewall_scalar_scan_tests PRIVATE ${PROJECT_SOURCE_DIR}/qorra-firewall/src)
target_link_libraries(firewall_scalar_scan_tests PRIVATE qorra_firewall GTest::gtest_main)
gtest_discover_tests(firewall_scalar_scan_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "scalar_scan.")
