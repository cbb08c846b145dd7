// The access-control table's model: built from config by the naming rule, resolved into the allowed map,
// and carried as JSON text between the build-time generator and the program. No generated data here.
#include <functional>
#include <set>

#include "access.h"

namespace brevlo {
namespace {

// Example: "set_focus" becomes "set-focus".
std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// Always returns false, so bool code can write `return fail(...)`. A null error pointer just drops
// the text.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// "core:window:allow-show" -> {"core:window", "allow-show"}; the identifier follows the last colon.
std::pair<std::string, std::string> split_id(std::string_view id) {
    // With no colon the namespace comes back empty. A top-level grant is then rejected, while a
    // set member takes the set's own namespace.
    const auto colon = id.rfind(':');
    if (colon == std::string_view::npos) return {"", std::string(id)};
    return {std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

json_value strings_json(const std::vector<std::string>& list) {
    json_value out = json_value::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

// Each item's get<std::string>() throws for a non-string item. The callers catch that inside their
// try blocks and turn it into an error result.
std::vector<std::string> strings_from(const json_value& value) {
    std::vector<std::string> out;
    for (const auto& item : value) out.push_back(item.get<std::string>());
    return out;
}

json_value set_json(const PermissionSet& set) {
    return json_value{{"identifier", set.identifier}, {"description", set.description},
                      {"members", strings_json(set.members)}};
}

// at() throws when a key is missing, and the caller's try block turns that into an error.
PermissionSet set_from(const json_value& value) {
    return {value.at("identifier").get<std::string>(), value.at("description").get<std::string>(),
            strings_from(value.at("members"))};
}

}  // namespace

// For example, ("core:window", "show") gives "plugin:window|show" and ("opener", "open_url") gives
// "plugin:opener|open_url". Only a leading "core:" is removed.
std::string page_command_name(std::string_view ns, std::string_view command) {
    constexpr std::string_view core_prefix = "core:";
    if (ns.starts_with(core_prefix)) ns.remove_prefix(core_prefix.size());
    std::string name = "plugin:";
    name.append(ns).append("|").append(command);
    return name;
}

// Each command c yields an "allow-" permission that allows c and a "deny-" permission that denies
// it, with c keeping its underscores. Any exception from at() or get(), such as a missing
// "namespaces" or "commands" key or a non-string command, becomes nullopt with the message in
// *error.
std::optional<AccessTable> access_table_from_config(const json_value& config, std::string* error) {
    AccessTable table;
    try {
        for (const auto& [ns, spec] : config.at("namespaces").items()) {
            Manifest manifest;
            for (const auto& command : spec.at("commands")) {
                const auto c = command.get<std::string>();
                const auto h = hyphenated(c);
                const std::string allow = "allow-" + h, deny = "deny-" + h;
                // Duplicates are detected on the hyphenated id, so "set_focus" and "set-focus" in
                // one namespace also collide.
                if (manifest.permissions.contains(allow)) {
                    fail(error, "duplicate command " + c + " in " + ns);
                    return std::nullopt;
                }
                manifest.permissions[allow] = Permission{allow, {c}, {}, std::nullopt, std::nullopt};
                manifest.permissions[deny] = Permission{deny, {}, {c}, std::nullopt, std::nullopt};
            }
            if (spec.contains("extra_permissions")) {
                for (const auto& [id, p] : spec.at("extra_permissions").items()) {
                    Permission permission{id, strings_from(p.value("allow", json_value::array())),
                                          strings_from(p.value("deny", json_value::array())), std::nullopt,
                                          std::nullopt};
                    if (p.contains("scope_allow"))
                        permission.scope_allow = p.at("scope_allow").get<std::vector<json_value>>();
                    if (p.contains("scope_deny"))
                        permission.scope_deny = p.at("scope_deny").get<std::vector<json_value>>();
                    // Extra permissions are stored after the generated ones, so one with the same
                    // id replaces the generated permission.
                    manifest.permissions[id] = std::move(permission);
                }
            }
            // Members are kept as written; bare members are resolved against this namespace later
            // by resolve_capability.
            if (spec.contains("default"))
                manifest.default_set = PermissionSet{"default", "", strings_from(spec.at("default"))};
            table[ns] = std::move(manifest);
        }
    } catch (const std::exception& e) {
        fail(error, std::string("bad access config: ") + e.what());
        return std::nullopt;
    }
    return table;
}

// The visiting set holds only the sets on the current expansion path, since each key is erased on
// return. A set reached twice through separate branches is therefore accepted, while a set that
// contains itself is reported as a cycle. Permissions are looked up before sets, so a permission
// with id "default" shadows the default set.
std::optional<WindowCapability> resolve_capability(const AccessTable& table,
                                                   std::span<const GrantedPermission> grants,
                                                   std::string_view window, std::string* error) {
    WindowCapability capability;
    capability.table = table;
    std::set<std::string> visiting;

    // Adds what one "{ns}:{identifier}" allows; a set's members are resolved recursively.
    std::function<bool(const std::string&, const std::string&, std::optional<int>)> add =
        [&](const std::string& ns, const std::string& id, std::optional<int> scope) -> bool {
        const auto manifest = table.find(ns);
        if (manifest == table.end()) return fail(error, "unknown namespace " + ns);
        const std::string key = ns + ":" + id;
        if (const auto p = manifest->second.permissions.find(id); p != manifest->second.permissions.end()) {
            // For example, granting "core:window:deny-show" fails here, because only allowing
            // permissions may be granted.
            if (!p->second.deny.empty()) return fail(error, "a grant may not hold deny permission " + key);
            for (const auto& command : p->second.allow) {
                // Each allowed command gets exactly the one window and local_only = true. A later
                // grant of the same command resets windows, but it replaces the scope only when it
                // brings one, so an earlier scope survives an unscoped later grant.
                auto& grant = capability.allowed[page_command_name(ns, command)];
                grant.windows = {std::string(window)};
                grant.local_only = true;
                if (scope) grant.scope = scope;
            }
            return true;
        }
        const PermissionSet* set = nullptr;
        if (id == "default" && manifest->second.default_set) set = &*manifest->second.default_set;
        else if (const auto s = manifest->second.sets.find(id); s != manifest->second.sets.end()) set = &s->second;
        if (!set) return fail(error, "unknown permission " + key);
        if (!visiting.insert(key).second) return fail(error, "permission set cycle at " + key);
        for (const auto& member : set->members) {
            auto [member_ns, member_id] = split_id(member);
            if (member_ns.empty()) member_ns = ns;
            // The grant's scope id passes down to every member, so all commands reached through a
            // scoped grant share that scope.
            if (!add(member_ns, member_id, scope)) return false;
        }
        visiting.erase(key);
        return true;
    };

    // Scope ids start at 1 and are handed out in grant order, one for each grant carrying
    // scope_allow. Its deny list starts empty. For example, grants [core:default,
    // opener:allow-open-url with a scope] give scope 1 to the second grant's commands.
    int next_scope = 1;
    for (const auto& granted : grants) {
        const auto [ns, id] = split_id(granted.id);
        if (ns.empty()) {
            fail(error, "grant without namespace: " + granted.id);
            return std::nullopt;
        }
        std::optional<int> scope;
        if (granted.scope_allow) {
            scope = next_scope++;
            capability.scopes[*scope] = CommandScope{*granted.scope_allow, {}};
        }
        if (!add(ns, id, scope)) return std::nullopt;
    }
    return capability;
}

// JSON object keys must be strings, so scope ids are written as decimal text and read back with
// std::stoi. The source maps iterate in sorted order, so the same capability always serialises to
// the same text.
std::string capability_to_json(const WindowCapability& capability) {
    json_value allowed = json_value::object();
    for (const auto& [name, grant] : capability.allowed) {
        json_value g{{"windows", strings_json(grant.windows)}, {"local", grant.local_only}};
        if (grant.scope) g["scope"] = *grant.scope;
        allowed[name] = std::move(g);
    }
    json_value scopes = json_value::object();
    for (const auto& [id, scope] : capability.scopes)
        scopes[std::to_string(id)] = json_value{{"allow", scope.allow}, {"deny", scope.deny}};
    json_value table = json_value::object();
    for (const auto& [ns, manifest] : capability.table) {
        json_value m = json_value::object();
        if (manifest.default_set) m["default"] = set_json(*manifest.default_set);
        json_value permissions = json_value::object();
        for (const auto& [id, p] : manifest.permissions) {
            json_value pj{{"identifier", p.identifier}, {"allow", strings_json(p.allow)},
                          {"deny", strings_json(p.deny)}};
            if (p.scope_allow) pj["scope_allow"] = *p.scope_allow;
            if (p.scope_deny) pj["scope_deny"] = *p.scope_deny;
            permissions[id] = std::move(pj);
        }
        m["permissions"] = std::move(permissions);
        json_value sets = json_value::object();
        for (const auto& [id, s] : manifest.sets) sets[id] = set_json(s);
        m["sets"] = std::move(sets);
        table[ns] = std::move(m);
    }
    return json_value{{"allowed", allowed}, {"scopes", scopes}, {"table", table}}.dump();
}

// Any missing key, wrong type, or non-numeric scope key throws. The whole partly built capability
// is then discarded and nullopt is returned with the message prefixed.
std::optional<WindowCapability> capability_from_json(std::string_view text, std::string* error) {
    WindowCapability capability;
    try {
        const auto doc = json_value::parse(text);
        for (const auto& [name, g] : doc.at("allowed").items()) {
            CommandGrant grant{strings_from(g.at("windows")), g.at("local").get<bool>(), std::nullopt};
            if (g.contains("scope")) grant.scope = g.at("scope").get<int>();
            capability.allowed[name] = std::move(grant);
        }
        for (const auto& [id, s] : doc.at("scopes").items())
            capability.scopes[std::stoi(id)] = CommandScope{s.at("allow").get<std::vector<json_value>>(),
                                                            s.at("deny").get<std::vector<json_value>>()};
        for (const auto& [ns, m] : doc.at("table").items()) {
            Manifest manifest;
            if (m.contains("default")) manifest.default_set = set_from(m.at("default"));
            for (const auto& [id, p] : m.at("permissions").items()) {
                Permission permission{p.at("identifier").get<std::string>(), strings_from(p.at("allow")),
                                      strings_from(p.at("deny")), std::nullopt, std::nullopt};
                if (p.contains("scope_allow"))
                    permission.scope_allow = p.at("scope_allow").get<std::vector<json_value>>();
                if (p.contains("scope_deny"))
                    permission.scope_deny = p.at("scope_deny").get<std::vector<json_value>>();
                manifest.permissions[id] = std::move(permission);
            }
            for (const auto& [id, s] : m.at("sets").items()) manifest.sets[id] = set_from(s);
            capability.table[ns] = std::move(manifest);
        }
        // Rejects a grant whose scope id has no entry in scopes, so every scope id in a parsed
        // capability has a matching entry.
        for (const auto& [name, grant] : capability.allowed)
            if (grant.scope && !capability.scopes.contains(*grant.scope))
                throw std::runtime_error("grant of " + name + " names a missing scope");
    } catch (const std::exception& e) {
        if (error) *error = std::string("capability does not parse: ") + e.what();
        return std::nullopt;
    }
    return capability;
}

}  // namespace brevlo
