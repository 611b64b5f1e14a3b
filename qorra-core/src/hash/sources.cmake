add_library(qorra_core_hash STATIC
  ${CMAKE_CURRENT_LIST_DIR}/blake3.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blake3_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hex.cpp
)
target_include_directories(qorra_core_hash PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(qorra_core_hash PUBLIC qorra_core PRIVATE OpenSSL::Crypto)
