// Test-only knobs of the shared HTTPS client. Nothing of the product build uses this header.
#pragma once

#include <cstddef>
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
    std::optional<std::size_t> max_body_bytes;  // a smaller body limit, so limit tests move little data
    std::optional<long> idle_connection_seconds;  // a shorter idle limit (at least 1)
};

// Only before the client is built; later calls abort.
void set_client_options_for_testing(ClientOptionsForTesting options);

// Whether http_client() has built the shared client in this process.
bool http_client_built();

}  // namespace brevlo
