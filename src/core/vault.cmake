# The session vault's desktop store: libsecret (Secret Service) with its GLib main loop.
pkg_check_modules(BREVLO_SECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1 glib-2.0)
target_link_libraries(brevlo_core PUBLIC PkgConfig::BREVLO_SECRET)
