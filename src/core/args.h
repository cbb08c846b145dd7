// Reading a command's named arguments, with the rejection texts the page has always seen.
//
//   ArgReader args("speaker", payload);        // parses once; never fails
//   auto on = args.boolean("on");              // ArgResult<bool>
//   if (!on) return responder->reject(on.error);
//   bool value = *on;
//
//   args.text(key)   -> ArgResult<std::string>    expects a JSON string ("a string")
//   args.boolean(key)-> ArgResult<bool>           expects true/false ("a boolean")
//   args.value(key)  -> ArgResult<ArgValue>       any JSON value, null included ("recursion limit
//                                                 exceeded" when it is nested too deep to keep whole)
//   args.object()    -> the parsed object (empty for bytes payloads and for text that is no JSON object);
//                       containers nested more than 32 deep in it are kept empty
//
// Intake rules: before parsing, every \uD800-\uDFFF escape that is not half of a valid pair becomes
// \uFFFD; text that is not a JSON object reads as an object without keys; of duplicate keys the last
// counts. The text is read in one pass without recursion, so any nesting depth is safe; keys nobody
// reads cost no more than their scan. Errors read "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "responder.h"

namespace brevlo {

using ArgValue = nlohmann::ordered_json;

// A value, or the whole rejection text when the key could not be read.
template <class T>
struct ArgResult {
    std::optional<T> value;
    std::string error;

    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    T& operator*() { return *value; }
    const T* operator->() const { return &*value; }
};

class ArgReader {
public:
    ArgReader(std::string_view command, const CommandPayload& payload);

    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<bool> boolean(std::string_view key) const;
    ArgResult<ArgValue> value(std::string_view key) const;

    const ArgValue& object() const { return object_; }
    bool bytes_payload() const { return bytes_; }
    std::string_view command() const { return command_; }

    // "invalid args `{key}` for command `{command}`: {reason}"
    std::string error(std::string_view key, std::string_view reason) const;

private:
    // The value under `key`, or nullptr with `error_out` set (absent key, bytes payload).
    const ArgValue* find(std::string_view key, std::string& error_out) const;

    std::string command_;
    bool bytes_ = false;
    ArgValue object_;
    std::set<std::string, std::less<>> clipped_;  // keys whose values were nested too deep to keep whole
};

// "invalid args `{key}` for command `{command}`: {reason}", for readers of their own (the `api` relay's).
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);

// Replaces each \u escape of a lone UTF-16 surrogate with \uFFFD, leaving valid pairs and all other
// text alone, so a JSON reader that refuses lone surrogates accepts the text.
std::string repair_lone_surrogates(std::string_view json_text);

// The JSON text parsed as an object (lone surrogates repaired first); anything else reads as {}.
// Containers nested more than 32 deep are kept empty.
ArgValue parse_args_object(std::string_view json_text);

// The text of `key` when `json_text` is exactly {"<key>":"<string>"} as JSON.stringify writes it (no
// blanks, valid UTF-8, standard escapes, lone surrogates read as U+FFFD): what ArgReader::text(key) would
// answer, without building the object. nullopt for any other text; read it with ArgReader then.
std::optional<std::string> sole_text_member(std::string_view json_text, std::string_view key);

}  // namespace brevlo
