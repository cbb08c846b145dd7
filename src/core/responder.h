// The answer channel of one page invocation, and the payload it carried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brevlo {

// What the page sent as a command's arguments: the argument object as JSON text, or raw bytes.
struct CommandPayload {
    enum class Kind { json, bytes };
    Kind kind = Kind::json;
    std::string data;

    static CommandPayload json(std::string text) { return {Kind::json, std::move(text)}; }
    static CommandPayload bytes(std::string raw) { return {Kind::bytes, std::move(raw)}; }
    bool is_bytes() const { return kind == Kind::bytes; }
};

// Answers the page exactly once, from any thread. The shell marshals the answer to its own thread.
class Responder {
public:
    virtual ~Responder() = default;
    // A JSON value, as compact JSON text (valid UTF-8).
    virtual void resolve_json(std::string json_text) = 0;
    // Raw bytes; the page receives an ArrayBuffer.
    virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
    // A rejection whose value is this text (the page receives it as a JSON string).
    virtual void reject(std::string message) = 0;
};

using ResponderPtr = std::shared_ptr<Responder>;

}  // namespace brevlo
