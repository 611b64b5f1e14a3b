# Index write throughput: artifacts and call edges in their batch transactions.
add_executable(storage_bench ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
target_link_libraries(storage_bench PRIVATE qorra_atlas_storage)
