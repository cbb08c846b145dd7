// Reading the `api` command's `req` argument (an ApiRequest) from the argument JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "responder.h"
#include "text_codec.h"

namespace brevlo {

struct ApiRequest {
    std::string method;
    std::string path;
    std::string workspace;
    std::optional<std::string> token;
    std::optional<std::string> json;
    std::optional<FormPairs> form;
};

// The request, or the whole rejection text ("invalid args `req` for command `api`: ...").
struct ApiRequestRead {
    std::optional<ApiRequest> request;
    std::string error;
};

// Reads `req` from the payload. Unlike a DOM reader this sees duplicate members: within `req` a
// repeated field is refused, while of repeated top-level `req` members the last counts. Members are
// read in document order and the first bad one decides; missing fields are told after.
ApiRequestRead read_api_request(const CommandPayload& payload);

}  // namespace brevlo
