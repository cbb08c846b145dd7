# brevlo-invoke: one page command from the command line, for tests and by hand.
add_executable(brevlo-invoke ${CMAKE_CURRENT_SOURCE_DIR}/brevlo_invoke.cpp)
target_link_libraries(brevlo-invoke PRIVATE brevlo_core)
