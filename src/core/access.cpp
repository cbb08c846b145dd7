// The router's decision for one page invocation, the opener's URL scope, and the bridge key check.
#include <algorithm>
#include <array>

#include "access.h"

namespace brevlo {
namespace {

// route_command checks this list before the ACL, so an unlisted plugin gets plugin_not_found even
// when a grant exists.
constexpr std::array<std::string_view, 11> kRegisteredPlugins = {
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window", "notification", "opener"};

struct Served {
    std::string_view plugin, command;
};
// A command that passes the ACL but is missing from this table is answered not_implemented instead
// of served.
constexpr std::array<Served, 12> kServed = {{
    {"app", "version"},
    {"app", "name"},
    {"app", "identifier"},
    {"app", "toolkit_version"},
    {"window", "unminimize"},
    {"window", "show"},
    {"window", "set_focus"},
    {"opener", "open_url"},
    {"notification", "is_permission_granted"},
    {"notification", "request_permission"},
    {"notification", "notify"},
    {"notification", "register_listener"},
}};

}  // namespace

bool is_registered_plugin(std::string_view plugin) {
    return std::find(kRegisteredPlugins.begin(), kRegisteredPlugins.end(), plugin) != kRegisteredPlugins.end();
}

bool is_served_command(std::string_view plugin, std::string_view command) {
    return std::any_of(kServed.begin(), kServed.end(),
                       [&](const Served& s) { return s.plugin == plugin && s.command == command; });
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

// The checks run in a fixed order: name shape, plugin registration, ACL grant, then whether the
// command is served. For example, "plugin:window|close" splits into plugin "window" and command
// "close"; if it is granted, it still ends as not_implemented. A name lacking "plugin:" or a '|'
// returns Route::application with empty plugin and command.
RouteDecision route_command(const WindowCapability& capability, std::string_view name,
                            std::string_view window_label, bool from_page_origin) {
    RouteDecision decision;
    constexpr std::string_view prefix = "plugin:";
    const auto bar = name.find('|');
    if (!name.starts_with(prefix) || bar == std::string_view::npos) return decision;  // application

    decision.plugin = std::string(name.substr(prefix.size(), bar - prefix.size()));
    decision.command = std::string(name.substr(bar + 1));
    if (!is_registered_plugin(decision.plugin)) {
        decision.route = Route::plugin_not_found;
        decision.error = "plugin " + decision.plugin + " not found";
        return decision;
    }
    // The grant is looked up by the full page name. A local_only grant also needs
    // from_page_origin, and the window label must glob-match one of the grant's patterns.
    const auto grant = capability.allowed.find(std::string(name));
    const bool granted =
        grant != capability.allowed.end() && (!grant->second.local_only || from_page_origin) &&
        std::any_of(grant->second.windows.begin(), grant->second.windows.end(),
                    [&](const std::string& pattern) { return url_pattern_matches(pattern, window_label); });
    if (!granted) {
        decision.route = Route::not_allowed;
        decision.error = "Command " + std::string(name) + " not allowed by ACL";
        return decision;
    }
    if (!is_served_command(decision.plugin, decision.command)) {
        decision.route = Route::not_implemented;
        decision.error = "Command " + std::string(name) + " not implemented";
        return decision;
    }
    decision.route = Route::served;
    // The scope pointer points into capability.scopes and is valid only while the capability
    // lives. A scope id with no entry leaves it null, and open_url_refusal then refuses every URL.
    if (grant->second.scope) {
        const auto scope = capability.scopes.find(*grant->second.scope);
        if (scope != capability.scopes.end()) decision.scope = &scope->second;
    }
    return decision;
}

bool url_pattern_matches(std::string_view pattern, std::string_view text) {
    // Iterative glob with backtracking to the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Deny entries are checked first and win over allow. Only object entries holding a string "url"
// count; any other entry is ignored, so a scope with no usable allow entry refuses every URL.
std::optional<std::string> open_url_refusal(const CommandScope* scope, std::string_view url) {
    auto matches = [&](const std::vector<json_value>& values) {
        return std::any_of(values.begin(), values.end(), [&](const json_value& v) {
            return v.is_object() && v.contains("url") && v["url"].is_string() &&
                   url_pattern_matches(v["url"].get_ref<const std::string&>(), url);
        });
    };
    if (scope && !matches(scope->deny) && matches(scope->allow)) return std::nullopt;
    return "Not allowed to open url " + std::string(url);
}

// A length mismatch returns at once. For equal lengths, every byte is XORed into diff with no
// early exit, so the loop runs the same number of steps wherever the first difference lies.
bool bridge_key_matches(std::string_view given, std::string_view expected) {
    if (expected.empty() || given.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

}  // namespace brevlo
