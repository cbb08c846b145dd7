// The relays' fixed rules: which paths, workspaces and methods may reach the service, and where they go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brevlo {

// "https://api.<service domain>", no trailing slash.
std::string service_api_endpoint();

// The request URL for a path ("/login", "/login?..." or "/api/..."), or nullopt for "bad path".
std::optional<std::string> api_url(std::string_view path);

// The workspace unchanged when it is a lower-case DNS label, or nullopt for "bad workspace".
std::optional<std::string> check_workspace(std::string_view workspace);

// "https://{workspace}.<service domain>", for a workspace that passed check_workspace.
std::string workspace_origin(std::string_view workspace);

// One of GET, POST, PUT, PATCH, DELETE exactly ("bad method" otherwise).
bool check_method(std::string_view method);

// The recording relay's path prefix test ("/api/recordings/", byte for byte).
bool is_recording_path(std::string_view path);

}  // namespace brevlo
