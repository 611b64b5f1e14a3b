add_executable(parser_tests
  ${CMAKE_CURRENT_LIST_DIR}/support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/syntax_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_pass_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/functions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_pydantic_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calls_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/artifact_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dependencies_test.cpp
)
# The interpreter is embedded: the parser needs a live `ast` module.
target_link_libraries(parser_tests PRIVATE qorra_atlas_parser Python::Python GTest::gtest_main)
gtest_discover_tests(parser_tests DISCOVERY_MODE PRE_TEST)
