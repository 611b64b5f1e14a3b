# The project walk, ignore rules, glob matcher and the path access check.
add_library(qorra_atlas_scanner STATIC
  ${CMAKE_CURRENT_LIST_DIR}/match_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/glob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gitignore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/git_excludes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ignore_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regular_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/real_path.cpp
)
target_include_directories(qorra_atlas_scanner PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_atlas_scanner PUBLIC qorra_core PRIVATE fmt::fmt)
