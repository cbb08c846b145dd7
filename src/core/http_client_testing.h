// Test-only knobs of the shared HTTPS client. Nothing of the product build uses this header.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brevlo {

struct ClientOptionsForTesting {
    std::optional<std::string> roots_pem;   // trusted roots in place of the built-in set
    std::vector<std::string> connect_to;    // "HOST:PORT:ADDR:PORT" entries
    std::optional<long> connect_timeout_ms;
    std::optional<long> api_timeout_ms;
    std::optional<long> recording_timeout_ms;
};

// Only before the client is built; later calls abort.
void set_client_options_for_testing(ClientOptionsForTesting options);

// Whether http_client() has built the shared client in this process.
bool http_client_built();

}  // namespace brevlo
