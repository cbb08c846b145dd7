# The relays' built-in roots: Debian's Mozilla set (ca-certificates), embedded into the core at configure
# time so the client never reads the system store.
file(GLOB BREVLO_MOZILLA_ROOTS CONFIGURE_DEPENDS /usr/share/ca-certificates/mozilla/*.crt)
if(NOT BREVLO_MOZILLA_ROOTS)
  message(FATAL_ERROR "no root certificates in /usr/share/ca-certificates/mozilla (install ca-certificates)")
endif()
list(SORT BREVLO_MOZILLA_ROOTS)
set(_brevlo_roots "")
foreach(_crt IN LISTS BREVLO_MOZILLA_ROOTS)
  file(READ ${_crt} _pem)
  string(APPEND _brevlo_roots "${_pem}\n")
endforeach()
set(_brevlo_roots_cpp "// Generated from Debian's ca-certificates (Mozilla set); do not edit.
#include \"root_store.h\"

namespace brevlo {
namespace {
const char pem[] = R\"brevlo_roots(${_brevlo_roots})brevlo_roots\";
}  // namespace
std::string_view builtin_roots_pem() { return {pem, sizeof pem - 1}; }
}  // namespace brevlo
")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/builtin_roots.cpp CONTENT "${_brevlo_roots_cpp}" @ONLY)
target_sources(brevlo_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/builtin_roots.cpp)
