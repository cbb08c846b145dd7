# Generator for the compiled-in configuration: identity, window, policy, access table with its grant,
# and the window icon's PNGs -> library brevlo_config_data (linked into brevlo_core).
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

add_executable(brevlo-gen-config ${CMAKE_CURRENT_SOURCE_DIR}/gen_config.cpp
               ${PROJECT_SOURCE_DIR}/src/core/access_model.cpp)
target_include_directories(brevlo-gen-config PRIVATE ${PROJECT_SOURCE_DIR}/src/core ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(brevlo-gen-config PRIVATE nlohmann_json::nlohmann_json)
set_target_properties(brevlo-gen-config PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(BREVLO_ICON_SIZES 16 24 32 48 64 256)
set(_icon_args "")
set(_icon_files "")
foreach(_size IN LISTS BREVLO_ICON_SIZES)
  list(APPEND _icon_args "${_size}=${PROJECT_SOURCE_DIR}/icons/${_size}x${_size}.png")
  list(APPEND _icon_files "${PROJECT_SOURCE_DIR}/icons/${_size}x${_size}.png")
endforeach()
file(GLOB _config_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/config/*.json)

set(BREVLO_CONFIG_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/config_data.cpp)
add_custom_command(
  OUTPUT ${BREVLO_CONFIG_SOURCE}
  COMMAND brevlo-gen-config ${PROJECT_SOURCE_DIR}/config ${BREVLO_SERVICE_DOMAIN} ${BREVLO_CONFIG_SOURCE} ${_icon_args}
  DEPENDS brevlo-gen-config ${_config_files} ${_icon_files}
  COMMENT "Generating the compiled-in configuration"
  VERBATIM)
add_library(brevlo_config_data STATIC ${BREVLO_CONFIG_SOURCE})
target_include_directories(brevlo_config_data PRIVATE ${PROJECT_SOURCE_DIR}/src/core)
target_link_libraries(brevlo_config_data PRIVATE nlohmann_json::nlohmann_json)
