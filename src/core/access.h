// The window capability: the shell's access-control table, the resolved grant for window "main", and the
// router's decision for each page command ("plugin:{p}|{c}" or an application command).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevlo {

using json_value = nlohmann::ordered_json;

// One permission of a namespace: the commands it allows and denies, and an optional scope.
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::vector<json_value>> scope_allow;
    std::optional<std::vector<json_value>> scope_deny;
};

// A named list of permissions or sets; a member in another namespace is "{namespace}:{identifier}".
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct Manifest {
    std::optional<PermissionSet> default_set;        // identifier "default"
    std::map<std::string, Permission> permissions;   // ordered by identifier
    std::map<std::string, PermissionSet> sets;       // further sets (none here)
};

// Namespace ("core", "core:app", ..., "notification", "opener") -> manifest, ordered by name.
using AccessTable = std::map<std::string, Manifest>;

// The one grant each allowed command has.
struct CommandGrant {
    std::vector<std::string> windows;    // window label patterns: {"main"}
    bool local_only = true;              // only the page served from the embedded files
    std::optional<int> scope;            // key into WindowCapability::scopes (open_url: 1)
};

struct CommandScope {
    std::vector<json_value> allow;
    std::vector<json_value> deny;
};

struct WindowCapability {
    std::map<std::string, CommandGrant> allowed;   // "plugin:{ns}|{command}" -> grant, ordered by name
    std::map<int, CommandScope> scopes;
    AccessTable table;
};

// A granted permission or set, "{namespace}:{identifier}" ("core:default", "opener:allow-open-url"),
// optionally with a scope of its own.
struct GrantedPermission {
    std::string id;
    std::optional<std::vector<json_value>> scope_allow;
};

// The page name of a command: "plugin:" + namespace without "core:" + "|" + command.
std::string page_command_name(std::string_view ns, std::string_view command);

// Builds the allowed map for `window` from granted sets and permissions, expanding sets recursively
// (bare members in the set's own namespace). Nothing, with *error set, for an unknown namespace,
// permission or set, or a cycle. Used by the build-time generator and by tests.
std::optional<WindowCapability> resolve_capability(const AccessTable& table,
                                                   std::span<const GrantedPermission> grants,
                                                   std::string_view window, std::string* error);

// The access table from its JSON form ({"namespaces": {ns: {"commands": [...], "default": [...],
// "extra_permissions": {...}}}}), applying the naming rule: allow-/deny- per command, '_' -> '-'.
std::optional<AccessTable> access_table_from_config(const json_value& config, std::string* error);

// Serialises / parses the whole capability (allowed map, scopes, table) as JSON text; the generator
// writes it, build_context parses it (nothing, with *error set, when it does not parse).
std::string capability_to_json(const WindowCapability& capability);
std::optional<WindowCapability> capability_from_json(std::string_view text, std::string* error);

// The capability compiled into the program (generated from config/; library `brevlo_access_table`).
std::string_view compiled_capability_json();

// ---- the router --------------------------------------------------------------------------------

enum class Route {
    application,       // not "plugin:{p}|{c}": give it to dispatch_command; false -> command_not_found(name)
    plugin_not_found,  // p is not a registered plugin: reject with error ("plugin {p} not found")
    not_allowed,       // no grant for this window/origin: reject with error ("Command {name} not allowed by ACL")
    not_implemented,   // granted but this shell does not serve it: reject with error ("Command {name} not implemented")
    served,            // the shell serves plugin/command itself (see is_served_command)
};

struct RouteDecision {
    Route route = Route::application;
    std::string plugin;                  // for plugin routes: "app", "window", "opener", ...
    std::string command;                 // for plugin routes: the part after the bar
    std::string error;                   // the rejection text for the three refusing routes
    const CommandScope* scope = nullptr; // for a served command with a scope (open_url): its values
};

// Decides one page invocation. `window_label` is the calling window's label ("main");
// `from_page_origin` is true only when the calling frame's origin is the page origin (brevlo://localhost).
RouteDecision route_command(const WindowCapability& capability, std::string_view name,
                            std::string_view window_label, bool from_page_origin);

// Plugins this shell registers: app, event, image, menu, path, resources, tray, webview, window,
// notification, opener.
bool is_registered_plugin(std::string_view plugin);

// Commands the shell serves: app version/name/identifier/toolkit_version; window unminimize/show/
// set_focus; opener open_url; notification is_permission_granted/request_permission/notify/
// register_listener.
bool is_served_command(std::string_view plugin, std::string_view command);

// "Command {name} not found": the shell's answer when dispatch_command returns false.
std::string command_not_found(std::string_view name);

// The opener's check of `url` against its scope (allowed patterns "https://*", "mailto:*"; '*' matches
// any run of characters): nothing when allowed, else "Not allowed to open url {url}". A null scope
// allows nothing.
std::optional<std::string> open_url_refusal(const CommandScope* scope, std::string_view url);

// Glob match with '*' as any run (possibly empty) of characters; everything else literal.
bool url_pattern_matches(std::string_view pattern, std::string_view text);

// Constant-time comparison of the per-start bridge key a message carries with the expected one;
// an empty expected key never matches.
bool bridge_key_matches(std::string_view given, std::string_view expected);

}  // namespace brevlo
