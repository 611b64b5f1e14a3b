# The binding layer's pure C++ parts (no interpreter needed).
add_executable(py_tests
  ${CMAKE_CURRENT_LIST_DIR}/signature_test.cpp
)
target_link_libraries(py_tests PRIVATE qorra_py_binding GTest::gtest_main)
gtest_discover_tests(py_tests DISCOVERY_MODE PRE_TEST)
