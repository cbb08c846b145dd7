// Path, workspace and method rules of the relays; pure text checks, no I/O.
#include "service_rules.h"

namespace brevlo {

std::string service_api_endpoint() { return std::string("https://api.") + BREVLO_SERVICE_DOMAIN; }

std::optional<std::string> api_url(std::string_view path) {
    // Only the part before the first '?' is tested for the route and for '%', so a query such as
    // "/login?next=%2F" still passes.
    const std::string_view head = path.substr(0, path.find('?'));
    // The "/api/" prefix is tested on the whole path, while "/login" must match the route exactly,
    // so "/loginx" fails.
    if (head != "/login" && !path.starts_with("/api/")) return std::nullopt;
    if (head.find('%') != std::string_view::npos) return std::nullopt;
    // These substrings are refused anywhere in the path, the query included.
    for (std::string_view bad : {"..", "//", "@", "\\"})
        if (path.find(bad) != std::string_view::npos) return std::nullopt;
    // Only printable ASCII without the space passes, so "/api/a b" fails.
    for (char c : path)
        if (c < '!' || c > '~') return std::nullopt;  // char may be signed: bytes >= 0x80 fail too
    return service_api_endpoint() + std::string(path);
}

std::optional<std::string> check_workspace(std::string_view workspace) {
    // A DNS label is 1 to 63 characters of lower-case letters, digits and inner hyphens; "team-1"
    // passes, while "-team" and "Team" fail.
    if (workspace.empty() || workspace.size() > 63) return std::nullopt;
    if (workspace.front() == '-' || workspace.back() == '-') return std::nullopt;
    for (char c : workspace)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    return std::string(workspace);
}

std::string workspace_origin(std::string_view workspace) {
    return "https://" + std::string(workspace) + "." + BREVLO_SERVICE_DOMAIN;
}

bool check_method(std::string_view method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool is_recording_path(std::string_view path) { return path.starts_with("/api/recordings/"); }

}  // namespace brevlo
