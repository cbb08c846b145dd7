# The desktop program `brevlo`: Qt WebEngine window, page scheme, script bridge and plugins over the core.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Quick WebEngineCore WebEngineWidgets WebChannel DBus)

file(GLOB BREVLO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)

# The shell as a library, so the program and its test-hook variant share one compiled copy.
add_library(brevlo_shell STATIC ${BREVLO_SHELL_SOURCES})
set_target_properties(brevlo_shell PROPERTIES AUTOMOC ON)
target_include_directories(brevlo_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The core uses `slots`, `signals` and `emit` as plain names.
target_compile_definitions(brevlo_shell PUBLIC QT_NO_KEYWORDS)
target_link_libraries(brevlo_shell PUBLIC brevlo_core Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Quick
  Qt6::WebEngineCore Qt6::WebEngineWidgets Qt6::WebChannel Qt6::DBus)

# The program embeds the page: without all page files there is nothing to build yet.
if(NOT TARGET brevlo_assets)
  message(WARNING "brevlo_assets is not available: skipping the desktop program")
  return()
endif()

add_executable(brevlo ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(brevlo PRIVATE brevlo_shell brevlo_assets)
if(BREVLO_TEST_HOOKS)
  target_compile_definitions(brevlo PRIVATE BREVLO_TEST_HOOKS=1)
endif()

# End-to-end tests need the relay's trust and address knobs; they get a program of their own so the
# `brevlo` that scripts/run starts never reads them.
if(BREVLO_TESTS)
  add_executable(brevlo-e2e ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(brevlo-e2e PRIVATE brevlo_shell brevlo_assets)
  target_compile_definitions(brevlo-e2e PRIVATE BREVLO_TEST_HOOKS=1)
endif()
