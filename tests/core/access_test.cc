// The window capability: the compiled grant against the published list, the access table's shape,
// grant resolution, and the router's decisions with their texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "access.h"

using namespace brevlo;

namespace {

// The capability is parsed once per test process into a function-local static. If parsing throws,
// the static stays uninitialized, so every later call retries and fails with the parser's error
// text.
const WindowCapability& compiled() {
    static const WindowCapability capability = [] {
        std::string error;
        auto parsed = capability_from_json(compiled_capability_json(), &error);
        if (!parsed) throw std::runtime_error(error);
        return *parsed;
    }();
    return capability;
}

// The allowed commands for window "main", typed from the published grant table (namespace, commands).
const std::vector<std::pair<std::string, std::vector<std::string>>> kPublishedGrant = {
    {"core:app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                  "supports_multiple_windows", "toolkit_version", "version"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"core:menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                   "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                   "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                   "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "remove_listener",
                      "request_permission", "show"}},
    {"opener", {"open_url"}},
    {"core:path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                   "resolve_directory"}},
    {"core:resources", {"close"}},
    {"core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                   "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                   "set_title", "set_tooltip", "set_visible"}},
    {"core:webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"core:window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                     "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                     "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                     "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                     "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
                     "set_focus", "show", "theme", "title", "unminimize"}},
};

// Builds a scope entry in the {"url": pattern} shape that scope lists hold and compare against.
json_value url(const char* pattern) { return json_value{{"url", pattern}}; }

}  // namespace

// page_command_name turns a namespace and command into the page's name, dropping "core:":
// "core:window" with "show" gives "plugin:window|show". The 113 is 8+4+5+22+17+1+8+1+12+4+31 over
// the table's rows.
TEST(Capability, AllowedMapIsThePublishedGrantWithOneScope) {
    std::vector<std::string> expected;
    for (const auto& [ns, commands] : kPublishedGrant)
        for (const auto& c : commands) expected.push_back(page_command_name(ns, c));
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), 113u);

    std::vector<std::string> actual;
    for (const auto& [name, grant] : compiled().allowed) {
        actual.push_back(name);
        // Every grant is bound to window "main" only and to the page origin only, which is why the
        // router refuses other windows and other origins.
        EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << name;
        EXPECT_TRUE(grant.local_only) << name;
        EXPECT_EQ(grant.scope.has_value(), name == "plugin:opener|open_url") << name;
    }
    EXPECT_EQ(actual, expected);  // the map is ordered by name

    ASSERT_EQ(compiled().scopes.size(), 1u);
    // A grant's scope is an index into scopes, not the scope itself.
    EXPECT_EQ(compiled().allowed.at("plugin:opener|open_url").scope, 1);
    const auto& scope = compiled().scopes.at(1);
    // This list is narrower than the opener's allow-default-urls (mailto, tel, http, https), so
    // tel: and http: addresses are refused.
    EXPECT_EQ(scope.allow, (std::vector<json_value>{url("https://*"), url("mailto:*")}));
    EXPECT_TRUE(scope.deny.empty());
}

// Rows are written in name order because the table is expected to iterate by name: "core" before
// "core:app", "core:window" before "notification". Each namespace has one allow- and one deny-
// permission per command, hence twice as many permissions; opener's 7 is 2×3 plus
// allow-default-urls.
TEST(Capability, AccessTableShapeAndNamingRule) {
    struct Row {
        const char* ns;
        std::size_t commands, permissions, default_members;
    };
    const Row rows[] = {
        {"core", 0, 0, 9},           {"core:app", 16, 32, 8},    {"core:event", 4, 8, 4},
        {"core:image", 5, 10, 5},    {"core:menu", 22, 44, 22},  {"core:path", 8, 16, 8},
        {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},  {"core:webview", 18, 36, 4},
        {"core:window", 79, 158, 28}, {"notification", 17, 34, 17}, {"opener", 3, 7, 3},
    };
    const auto& table = compiled().table;
    std::vector<std::string> names;
    for (const auto& [ns, m] : table) names.push_back(ns);
    std::vector<std::string> expected_names;
    for (const auto& r : rows) expected_names.push_back(r.ns);
    EXPECT_EQ(names, expected_names);

    std::size_t all_commands = 0, all_permissions = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ns);
        const auto& m = table.at(r.ns);
        std::set<std::string> commands;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            // This is a scope-only permission with no command lists; it is checked on its own
            // further down.
            if (id == "allow-default-urls") continue;
            // allow-{c'} allows exactly c; deny-{c'} denies exactly c; '_' -> '-'.
            const bool allow = id.starts_with("allow-");
            ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
            const auto& list = allow ? p.allow : p.deny;
            ASSERT_EQ(list.size(), 1u) << id;
            EXPECT_TRUE((allow ? p.deny : p.allow).empty()) << id;
            std::string hyphen = list[0];
            std::replace(hyphen.begin(), hyphen.end(), '_', '-');
            EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphen);
            EXPECT_FALSE(p.scope_allow.has_value()) << id;
            // The set holds each command once, though both its allow- and deny- permissions add
            // it: core:app yields 16 commands from 32 permissions.
            commands.insert(list[0]);
        }
        EXPECT_EQ(commands.size(), r.commands);
        EXPECT_EQ(m.permissions.size(), r.permissions);
        ASSERT_TRUE(m.default_set.has_value());
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->members.size(), r.default_members);
        for (const auto& member : m.default_set->members) EXPECT_FALSE(member.starts_with("deny-")) << member;
        EXPECT_TRUE(m.sets.empty());
        all_commands += commands.size();
        all_permissions += m.permissions.size();
    }
    // 185 is 16+4+5+22+8+1+12+18+79+17+3, and 371 is the permissions summed the same way.
    EXPECT_EQ(all_commands, 185u);
    EXPECT_EQ(all_permissions, 371u);

    // core holds only its default set: no permission by any identifier.
    EXPECT_TRUE(table.at("core").permissions.empty());
    // A default set may name another namespace's whole default set by its qualified name, not just
    // permissions of its own namespace.
    EXPECT_EQ(table.at("core").default_set->members.front(), "core:path:default");

    const auto& urls = table.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allow.empty());
    EXPECT_TRUE(urls.deny.empty());
    EXPECT_EQ(*urls.scope_allow,
              (std::vector<json_value>{url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")}));
    EXPECT_EQ(table.at("opener").default_set->members,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST(Capability, ResolvingGrants) {
    const auto& table = compiled().table;
    std::string error;
    // The error is cleared on each call, so the emptiness check below sees only that call's text.
    auto resolve = [&](std::vector<GrantedPermission> grants) {
        error.clear();
        return resolve_capability(table, grants, "main", &error);
    };

    // allow-default-urls alone allows no command: open_url needs allow-open-url as well.
    auto urls_only = resolve({{"opener:allow-default-urls", std::nullopt}});
    ASSERT_TRUE(urls_only) << error;
    // A scope-only permission grants no command by itself.
    EXPECT_TRUE(urls_only->allowed.empty());

    // The same identifier in two namespaces means each namespace's own command.
    auto shows = resolve({{"core:window:allow-show", std::nullopt}, {"notification:allow-show", std::nullopt}});
    ASSERT_TRUE(shows) << error;
    EXPECT_EQ(shows->allowed.size(), 2u);
    EXPECT_TRUE(shows->allowed.contains("plugin:window|show"));
    EXPECT_TRUE(shows->allowed.contains("plugin:notification|show"));

    // The default set of core:window leaves out the three window actions an incoming call needs.
    auto defaults = resolve({{"core:default", std::nullopt}});
    ASSERT_TRUE(defaults) << error;
    // 92 is the nine core namespaces' default set sizes, 8+4+5+22+8+1+12+4+28. Adding the 17
    // notification commands, open_url, and the three window actions below gives the published 113.
    EXPECT_EQ(defaults->allowed.size(), 92u);
    for (const char* name : {"plugin:window|show", "plugin:window|set_focus", "plugin:window|unminimize"})
        EXPECT_FALSE(defaults->allowed.contains(name)) << name;

    // Unknown names and deny grants are build errors.
    for (const char* bad : {"core:allow-version", "nowhere:default", "core:window:allow-nothing",
                            "core:window:deny-close", "default"}) {
        // In order, the bad names are: a core permission (core has none), an unknown namespace, an
        // unknown permission, a deny grant, and a name with no namespace. Each resolves to nothing
        // and fills the error.
        EXPECT_FALSE(resolve({{bad, std::nullopt}})) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// The routes are: served (granted and implemented), not_implemented (granted only), not_allowed
// (missing grant, window or origin), plugin_not_found (unknown plugin name, matched
// case-sensitively), and application (any name not of the form plugin:NAME|command, such as
// "plugin:app" without '|').
TEST(Router, Decisions) {
    struct Case {
        const char* name;
        const char* window;
        bool page_origin;
        Route route;
        const char* error;
    };
    const Case cases[] = {
        {"plugin:app|version", "main", true, Route::served, ""},
        {"plugin:app|toolkit_version", "main", true, Route::served, ""},
        {"plugin:window|unminimize", "main", true, Route::served, ""},
        {"plugin:window|show", "main", true, Route::served, ""},
        {"plugin:window|set_focus", "main", true, Route::served, ""},
        {"plugin:notification|notify", "main", true, Route::served, ""},
        {"plugin:opener|open_url", "main", true, Route::served, ""},
        {"plugin:window|internal_toggle_maximize", "main", true, Route::not_implemented,
         "Command plugin:window|internal_toggle_maximize not implemented"},
        {"plugin:app|exit", "main", true, Route::not_allowed, "Command plugin:app|exit not allowed by ACL"},
        {"plugin:window|close", "main", true, Route::not_allowed, "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|set_title", "main", true, Route::not_allowed,
         "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:opener|open_path", "main", true, Route::not_allowed,
         "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:app|version", "other", true, Route::not_allowed, "Command plugin:app|version not allowed by ACL"},
        {"plugin:app|version", "main", false, Route::not_allowed, "Command plugin:app|version not allowed by ACL"},
        {"plugin:callkit|getState", "main", true, Route::plugin_not_found, "plugin callkit not found"},
        {"plugin:App|version", "main", true, Route::plugin_not_found, "plugin App not found"},
        // Application commands are never refused for want of a grant, from anywhere.
        {"api", "main", true, Route::application, ""},
        {"speaker", "other", false, Route::application, ""},
        {"session_load", "main", true, Route::application, ""},
        {"Speaker", "main", true, Route::application, ""},
        {"plugin:app", "main", true, Route::application, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = route_command(compiled(), c.name, c.window, c.page_origin);
        EXPECT_EQ(d.route, c.route);
        EXPECT_EQ(d.error, c.error);
        // Only a served open_url carries a scope pointer; every other decision has none.
        EXPECT_EQ(d.scope != nullptr, std::string_view(c.name) == "plugin:opener|open_url" && c.route == Route::served);
    }
    const auto open = route_command(compiled(), "plugin:opener|open_url", "main", true);
    EXPECT_EQ(open.plugin, "opener");
    EXPECT_EQ(open.command, "open_url");
    // Application commands the handler does not know are answered with this text, not with the ACL
    // text.
    EXPECT_EQ(command_not_found("Speaker"), "Command Speaker not found");
}

TEST(Router, OpenerScope) {
    const auto* scope = route_command(compiled(), "plugin:opener|open_url", "main", true).scope;
    ASSERT_NE(scope, nullptr);
    for (const char* ok : {"https://brevlo.example/help", "https://", "mailto:someone@example.com"})
        EXPECT_EQ(open_url_refusal(scope, ok), std::nullopt) << ok;
    for (const char* refused : {"tel:+15550100", "http://example.com", "HTTPS://example.com", "file:///etc/passwd",
                                "javascript:alert(1)", " https://x", ""})
        EXPECT_EQ(open_url_refusal(scope, refused), std::string("Not allowed to open url ") + refused) << refused;
    EXPECT_EQ(open_url_refusal(nullptr, "https://x"), "Not allowed to open url https://x");

    // A denied pattern wins over an allowed one.
    CommandScope with_deny{{url("https://*")}, {url("https://evil.example/*")}};
    EXPECT_TRUE(open_url_refusal(&with_deny, "https://evil.example/x"));
    EXPECT_FALSE(open_url_refusal(&with_deny, "https://good.example/x"));
}

TEST(Router, PatternsAndKey) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},   {"main", "main2", false}, {"*", "", true},          {"a*c", "abbbc", true},
        {"a*c", "abcb", false},   {"*b*", "xxbxx", true},   {"https://*", "https:/", false},
        {"a**", "a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;

    // Bridge keys must match exactly, including letter case; a prefix of the key does not match.
    EXPECT_TRUE(bridge_key_matches("k3y=0123456789abcdef", "k3y=0123456789abcdef"));
    EXPECT_FALSE(bridge_key_matches("k3y=0123456789abcdeF", "k3y=0123456789abcdef"));
    EXPECT_FALSE(bridge_key_matches("k3y", "k3y=0123456789abcdef"));
    EXPECT_FALSE(bridge_key_matches("", ""));
}
