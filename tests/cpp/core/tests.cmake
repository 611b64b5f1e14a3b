add_executable(core_tests
  ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/python_source_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toml_depth_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_filter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_output_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_install_test.cpp
)
# The logging tests reach the facility's internal header (filter, slots, test reset).
target_include_directories(core_tests PRIVATE ${PROJECT_SOURCE_DIR}/qorra-core/src)
target_link_libraries(core_tests PRIVATE qorra_core tomlplusplus::tomlplusplus GTest::gtest_main)
gtest_discover_tests(core_tests DISCOVERY_MODE PRE_TEST)
