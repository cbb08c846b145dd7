# Generator for the embedded page files -> library brevlo_assets (defines brevlo::embedded_assets()).
# Until all thirteen files exist, brevlo_assets and what needs it are skipped with a warning, and CMake
# watches web/ so the next build configures again.
set(BREVLO_PAGE_FILES
  index.html app.css app.js api.js phone.js call-media.js callkit.js demo.js admin.js tour.js
  img/symbol.svg vendor/sip.min.js vendor/README.md)

add_executable(brevlo-gen-assets ${CMAKE_CURRENT_SOURCE_DIR}/gen_assets.cpp
               ${PROJECT_SOURCE_DIR}/src/core/assets.cpp ${PROJECT_SOURCE_DIR}/src/core/policy.cpp)
target_include_directories(brevlo-gen-assets PRIVATE ${PROJECT_SOURCE_DIR}/src/core ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(brevlo-gen-assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto nlohmann_json::nlohmann_json)
set_target_properties(brevlo-gen-assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(_page_paths "")
set(_missing_page_files "")
foreach(_f IN LISTS BREVLO_PAGE_FILES)
  list(APPEND _page_paths ${PROJECT_SOURCE_DIR}/web/${_f})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/web/${_f})
    list(APPEND _missing_page_files web/${_f})
  endif()
endforeach()

if(_missing_page_files)
  list(JOIN _missing_page_files ", " _missing_text)
  message(WARNING "Page files missing: ${_missing_text}. Skipping brevlo_assets and the targets that embed the page.")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/web ${PROJECT_SOURCE_DIR}/web/img ${PROJECT_SOURCE_DIR}/web/vendor)
  set(BREVLO_HAVE_ASSETS OFF CACHE INTERNAL "")
else()
  set(BREVLO_ASSETS_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/assets_data.cpp)
  add_custom_command(
    OUTPUT ${BREVLO_ASSETS_SOURCE}
    COMMAND brevlo-gen-assets ${PROJECT_SOURCE_DIR}/web ${PROJECT_SOURCE_DIR}/config/policy.json
            ${BREVLO_SERVICE_DOMAIN} ${BREVLO_ASSETS_SOURCE} ${BREVLO_PAGE_FILES}
    DEPENDS brevlo-gen-assets ${_page_paths} ${PROJECT_SOURCE_DIR}/config/policy.json
    COMMENT "Embedding the page files"
    VERBATIM)
  add_library(brevlo_assets STATIC ${BREVLO_ASSETS_SOURCE})
  target_link_libraries(brevlo_assets PUBLIC brevlo_core)
  set(BREVLO_HAVE_ASSETS ON CACHE INTERNAL "")
endif()
