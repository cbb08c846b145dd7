# bench/vault's program: session_save + session_load timing through invoke, against a blocking baseline.
add_executable(vault_bench ${CMAKE_CURRENT_SOURCE_DIR}/vault_bench.cpp)
target_link_libraries(vault_bench PRIVATE brevlo_core)
