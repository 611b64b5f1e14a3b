# The FastAPI analyses: the shared walk-and-parse driver, the scaling policy,
# the scaling analysis and its report, the router topology and the truth
# capsule.
add_library(qorra_atlas_fastapi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fastapi_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fastapi_scaling_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scaling_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scaling_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scaling_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router_topology.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router_topology_atlas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/truth_capsule_resolve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/truth_capsule_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/truth_capsule_atlas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capsule_json.cpp
)
target_include_directories(qorra_atlas_fastapi PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../../include)
target_link_libraries(qorra_atlas_fastapi
  PUBLIC qorra_core qorra_core_yaml qorra_atlas_engine qorra_atlas_parser qorra_atlas_scanner qorra_atlas_storage
  PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
