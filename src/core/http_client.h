// The one HTTPS client the process shares: libcurl's multi interface driven by one network thread,
// built-in roots, redirects followed in our own code, and answers told as ok/timeout/network/too large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevlo {

// The largest body either relay answers (200 MiB); one byte more is "too large".
inline constexpr std::size_t max_body_bytes = 209'715'200;
// A pooled connection idle this long is closed (and never reused).
inline constexpr long idle_connection_seconds = 90;

struct HttpRequest {
    std::string method;                         // GET, POST, PUT, PATCH or DELETE
    std::string url;                            // an https URL
    std::vector<std::string> headers;           // "Name: value" lines (Origin, Accept)
    std::optional<std::string> authorization;   // the header's value; dropped on a redirect to another host or port
    std::optional<std::string> body;            // sent by length
    std::optional<std::string> content_type;    // goes with the body
    long total_timeout_ms = 0;                  // the whole redirect chain; 0: the client's api time-out
    // Called with the final status; false answers at once without reading the body.
    std::function<bool(long status)> wants_body;
};

struct HttpResponse {
    enum class Outcome { ok, timeout, network, too_large };
    Outcome outcome = Outcome::network;
    long status = 0;
    std::vector<std::uint8_t> body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Starts the request; `done` runs exactly once, on the network thread (keep it short).
    virtual void send(HttpRequest request, std::function<void(HttpResponse)> done) = 0;
    virtual long api_timeout_ms() const = 0;
    virtual long recording_timeout_ms() const = 0;
};

// The shared client, built on the first call (roots, proxies, network thread); never destroyed.
// A client that cannot be built ends the process with "http client: ...".
HttpClient& http_client();

}  // namespace brevlo
