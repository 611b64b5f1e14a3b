# Parser speed against plain ast.parse over the interpreter's standard library.
add_executable(parser_bench ${CMAKE_CURRENT_LIST_DIR}/parser_bench.cpp)
target_link_libraries(parser_bench PRIVATE qorra_atlas_parser Python::Python)
