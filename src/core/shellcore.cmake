# The core's generated configuration (tools/config.cmake) and Brotli for the embedded files.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
target_link_libraries(brevlo_core PUBLIC brevlo_config_data PkgConfig::BROTLI)
