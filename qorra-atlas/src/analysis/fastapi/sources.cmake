# The FastAPI analyses: router topology and truth capsules. They reach the
# engine (staleness gate, repository, walker, parser) and add their entry
# points to the Atlas object.
add_library(qorra_atlas_fastapi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/truth_capsule_resolve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/truth_capsule_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/truth_capsule_atlas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capsule_json.cpp
)
target_include_directories(qorra_atlas_fastapi PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../../include)
target_link_libraries(qorra_atlas_fastapi PUBLIC qorra_atlas_engine
  PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
