# How results and errors reach Python: the dict builder, the JSON path and the
# one error translation point, over an embedded interpreter. convert.cpp is
# compiled in from the extension module's sources.
add_executable(results_tests
  ${CMAKE_CURRENT_LIST_DIR}/results_test.cpp
  ${CMAKE_SOURCE_DIR}/qorra-py/src/convert.cpp
)
target_include_directories(results_tests PRIVATE ${CMAKE_SOURCE_DIR}/qorra-py/src)
target_link_libraries(results_tests PRIVATE qorra_py_binding qorra_atlas_engine Python::Python
  nlohmann_json::nlohmann_json fmt::fmt GTest::gtest_main)
gtest_discover_tests(results_tests DISCOVERY_MODE PRE_TEST)
