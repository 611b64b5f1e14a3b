add_executable(capsule_tests
  ${CMAKE_CURRENT_LIST_DIR}/route_scoring_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router_topology_test.cpp
)
target_link_libraries(capsule_tests PRIVATE qorra_atlas_fastapi Python::Python GTest::gtest_main)
gtest_discover_tests(capsule_tests DISCOVERY_MODE PRE_TEST)
