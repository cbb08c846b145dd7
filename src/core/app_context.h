// The application context: identity, the main window's settings, the security policy, the window
// capability, the embedded files and the window icon, built once on a thread with an 8 MiB stack.
//
// For the shell (CMake): link `brevlo_assets`, which brings `brevlo_core` (with the generated
// `brevlo_config_data`). brevlo_assets exists only once all thirteen page files do: guard with
// `if(TARGET brevlo_assets)` (tools/ is configured before src/shell). Start-up:
//   AppContext ctx = build_context_on_thread(embedded_assets());   // before QApplication's loop
//   page requests:  serve_path(*ctx.assets, url.path())             // 404 on failure
//   bridge calls:   route_command(ctx.capability, name, "main", origin == kPageOrigin)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"
#include "assets.h"
#include "fatal.h"

namespace brevlo {

// The page origin: scheme "brevlo" (flags Secure + CorsEnabled), host "localhost".
inline constexpr std::string_view kPageScheme = "brevlo";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "brevlo://localhost";

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release;  // empty
    std::string build;        // empty
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" (no leading zeros); nothing when it does not parse.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowSettings {
    std::string label;                 // "main"
    std::string url;                   // "/index.html": a path of the page origin
    std::string title;                 // "Brevlo"
    double width = 0, height = 0;      // 400 x 760 logical pixels
    double min_width = 0, min_height = 0;  // 340 x 560
    bool center = true;
    bool create = true, visible = true, focus = true, focusable = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, content_protected = false;
    bool incognito = false;            // the profile persists
    bool zoom_hotkeys = false, browser_extensions = false;
    bool drag_drop_enabled = true;     // files dropped on the window go to the shell, not the page
    bool autoplay_without_gesture = true;
};

struct SecurityPolicy {
    std::string csp;                   // the policy without script hashes (documents get them added)
    bool freeze_prototype = false;
    bool csp_modification = true;
    std::string pattern = "brownfield";
    bool asset_protocol = false;
};

// One embedded PNG of the window icon (16, 24, 32, 48, 64 and 256 pixels).
struct IconPng {
    std::uint32_t size;
    std::span<const std::uint8_t> png;
};

struct AppContext {
    std::string product_name;          // "Brevlo"
    std::string version;               // "1.0.0"
    SemanticVersion semver;            // 1.0.0
    std::string identifier;            // "com.brevlo": notifications' desktop-entry, profile/cache folder name
    std::string authors;               // "Kestrune Cloud Services"
    std::string description;           // "Brevlo softphone. A product of Kestrune Cloud Services."
    std::string main_binary_name;      // "brevlo"
    std::string toolkit_version;       // answer of plugin:app|toolkit_version (set by the shell, empty here)
    WindowSettings window;
    SecurityPolicy security;
    WindowCapability capability;
    const AssetTable* assets = nullptr;
    // Absent when an embedded PNG is missing or damaged: the window then has no icon of ours.
    // The shell builds a QIcon from every image; a PNG Qt cannot decode also means no icon.
    std::optional<std::vector<IconPng>> window_icon;
    bool global_api = true;            // put hostBridge into the page
};

// The window icon's PNGs as built into the program (library `brevlo_icons`), smallest first.
std::span<const IconPng> embedded_icon_pngs();

// Checks each PNG's header (png_size: square, of its stated size); nothing on any failure.
std::optional<std::vector<IconPng>> load_window_icon(std::span<const IconPng> pngs);

// One straight sequence of constructions from compiled-in constants. A compiled text that does not
// parse (version, capability) is a fatal error on the calling thread.
AppContext build_context(const AssetTable& assets);

// The context thread.
inline constexpr std::size_t kContextStackBytes = 8388608;  // 8 MiB
inline constexpr const char* kContextThreadName = "app-context";

// Runs `job` on a new joinable pthread named `name` with a stack of `stack_bytes`, and waits for it.
// When the thread cannot be created: fatal("unable to create thread with 8MiB stack: {strerror}").
void run_on_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& job,
                   SourceLocation where = SourceLocation::current());

// build_context on thread "app-context" with an 8 MiB stack; the caller waits. Call before QApplication
// runs its loop; the result is moved to the caller.
AppContext build_context_on_thread(const AssetTable& assets);

// Start-up failures (report line, SIGABRT, no unwinding):
//  "error while running Brevlo: {cause}" — the application cannot be built (Qt fatal message in step 7).
[[noreturn]] void fail_running(std::string_view cause, SourceLocation where = SourceLocation::current());
//  "Failed to setup app: {cause}" — window/web view cannot be set up (root without
//  QTWEBENGINE_DISABLE_SANDBOX=1, or a renderer dying before the first load).
[[noreturn]] void fail_setup(std::string_view cause, SourceLocation where = SourceLocation::current());

}  // namespace brevlo
