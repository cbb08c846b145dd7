# The fuzz targets (tests/fuzz) and, in the normal build, their seed replays.
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/tests/fuzz)
