// The `api` and `recording` relays: read and check the arguments on a worker, send through the shared
// client, then decode and answer on a worker again (the network thread only moves bytes).
#include "relay.h"

#include <nlohmann/json.hpp>

#include "api_request.h"
#include "args.h"
#include "http_client.h"
#include "relay_runtime.h"
#include "service_rules.h"
#include "text_codec.h"

namespace brevlo {
namespace {

// The relay's texts for a failed send.
const char* failure_text(HttpResponse::Outcome outcome) {
    // Only called for outcomes other than ok; any outcome besides timeout and too_large reads as
    // "network".
    switch (outcome) {
        case HttpResponse::Outcome::timeout: return "timeout";
        case HttpResponse::Outcome::too_large: return "too large";
        default: return "network";
    }
}

// Runs on a relay worker. The checks run in order (reading, path to URL, workspace, method), and
// the first that fails rejects with its text before anything is sent.
void run_api(const CommandPayload& payload, const ResponderPtr& responder) {
    ApiRequestRead read = read_api_request(payload);
    if (!read.request) return responder->reject(std::move(read.error));
    ApiRequest& req = *read.request;

    auto url = api_url(req.path);
    if (!url) return responder->reject("bad path");
    if (!check_workspace(req.workspace)) return responder->reject("bad workspace");
    if (!check_method(req.method)) return responder->reject("bad method");

    HttpClient& client = http_client();
    HttpRequest http;
    http.method = std::move(req.method);
    http.url = std::move(*url);
    http.headers = {"Origin: " + workspace_origin(req.workspace), "Accept: application/json"};
    // An absent or empty token sends no Authorization header, unlike the recording relay.
    if (req.token && !req.token->empty()) http.authorization = "Bearer " + *req.token;
    // A form takes precedence over JSON when both are present. With neither, the request has no
    // body.
    if (req.form) {
        http.body = form_urlencode(*req.form);
        http.content_type = "application/x-www-form-urlencoded";
    } else if (req.json) {
        http.body = std::move(*req.json);
        http.content_type = "application/json";
    }
    http.total_timeout_ms = client.api_timeout_ms();

    // The client's callback only reposts the response to a worker. The responder is held by shared
    // pointer, so it outlives this function.
    client.send(std::move(http), [responder](HttpResponse response) {
        post_relay_task([responder, response = std::move(response)]() mutable {
            // Only transport failures reject; any HTTP status, 4xx and 5xx included, resolves as
            // {"status", "body"} in that key order.
            if (response.outcome != HttpResponse::Outcome::ok) return responder->reject(failure_text(response.outcome));
            nlohmann::ordered_json answer;
            answer["status"] = response.status;
            // Lossy decoding keeps the answer valid UTF-8, as resolve_json requires, whatever
            // bytes the service sent.
            answer["body"] = decode_utf8_lossy(
                std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
            response.body = {};
            responder->resolve_json(answer.dump());
        });
    });
}

// Argument errors come first, then the path must pass is_recording_path before a URL is built.
// There is no method check, because the request is always GET.
void run_recording(const CommandPayload& payload, const ResponderPtr& responder) {
    const ArgReader args("recording", payload);
    auto workspace = args.text("workspace");
    if (!workspace) return responder->reject(std::move(workspace.error));
    auto token = args.text("token");
    if (!token) return responder->reject(std::move(token.error));
    auto path = args.text("path");
    if (!path) return responder->reject(std::move(path.error));

    if (!is_recording_path(*path)) return responder->reject("bad path");
    auto url = api_url(*path);
    if (!url) return responder->reject("bad path");
    if (!check_workspace(*workspace)) return responder->reject("bad workspace");

    HttpClient& client = http_client();
    HttpRequest http;
    http.method = "GET";
    http.url = std::move(*url);
    http.headers = {"Origin: " + workspace_origin(*workspace)};
    http.authorization = "Bearer " + *token;  // always, also when the token is empty
    http.total_timeout_ms = client.recording_timeout_ms();
    // Only a 2xx response's body is wanted; any other status is rejected below with just its code.
    http.wants_body = [](long status) { return status >= 200 && status <= 299; };

    client.send(std::move(http), [responder](HttpResponse response) {
        post_relay_task([responder, response = std::move(response)]() mutable {
            if (response.outcome != HttpResponse::Outcome::ok) return responder->reject(failure_text(response.outcome));
            // For example, a 404 status rejects with "http 404".
            if (response.status < 200 || response.status > 299)
                return responder->reject("http " + std::to_string(response.status));
            responder->resolve_bytes(std::move(response.body));
        });
    });
}

}  // namespace

// Returns at once. The payload and responder move into the task, so even argument reading happens
// on a worker.
void start_api(CommandPayload payload, ResponderPtr responder) {
    post_relay_task([payload = std::move(payload), responder = std::move(responder)] { run_api(payload, responder); });
}

void start_recording(CommandPayload payload, ResponderPtr responder) {
    post_relay_task(
        [payload = std::move(payload), responder = std::move(responder)] { run_recording(payload, responder); });
}

}  // namespace brevlo
