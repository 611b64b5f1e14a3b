# The Python parser: syntax-tree access through the interpreter's `ast`
# module, the extractors, artifact building and the dependency pass.
add_library(qorra_atlas_parser STATIC
  ${CMAKE_CURRENT_LIST_DIR}/syntax_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pydantic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/python_ast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/artifact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fastapi_dependencies.cpp
)
target_include_directories(qorra_atlas_parser PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_atlas_parser
  PUBLIC qorra_core qorra_core_hash fmt::fmt
  PRIVATE nlohmann_json::nlohmann_json)
