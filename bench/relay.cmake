# bench/relay's program: relay overhead against a plain reused libcurl handle, and connection reuse.
add_executable(relay_bench ${CMAKE_CURRENT_SOURCE_DIR}/relay_bench.cpp)
target_link_libraries(relay_bench PRIVATE brevlo_core)
