// Fuzzes command argument intake: every key reader, the `req` reader, and the table's immediate commands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api_request.h"
#include "args.h"
#include "command_table.h"
#include "fuzz_check.h"
#include "json_describe.h"
#include "vault.h"
#include "../core/vault_test_support.h"

namespace {

using brevlo::ArgReader;
using brevlo::CommandPayload;

// For example, prefix("on", "speaker") gives "invalid args `on` for command `speaker`: ".
std::string prefix(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// Each command name is crossed with each key, including keys the command does not use. Every error
// must name exactly the key and command it was asked for.
void check_readers(const CommandPayload& payload) {
    for (const char* command : {"speaker", "session_save", "recording", "api"}) {
        const ArgReader args(command, payload);
        for (const char* key : {"on", "value", "workspace", "token", "path", "req"}) {
            const std::string expected = prefix(key, command);
            const auto text = args.text(key);
            // A text that is read must be valid UTF-8 even when the input bytes are not.
            if (text) FUZZ_CHECK(brevlo::is_valid_utf8(*text), "a text argument is valid UTF-8");
            else FUZZ_CHECK(starts_with(text.error, expected), "text error prefix");
            const auto flag = args.boolean(key);
            if (!flag) FUZZ_CHECK(starts_with(flag.error, expected), "boolean error prefix");
            const auto value = args.value(key);
            // Called only so the value is walked, where a crash would show.
            if (value) (void)brevlo::describe_value_of(*value);
            else FUZZ_CHECK(starts_with(value.error, expected), "value error prefix");
        }
    }
}

// The short reader of {"value":"..."} reads exactly what the full reader reads, whenever it reads at all.
void check_sole_text_member(const std::string& text) {
    // The short reader may decline any input; only when it answers must the full reader give the
    // same text.
    const auto fast = brevlo::sole_text_member(text, "value");
    if (!fast) return;
    const auto full = ArgReader("session_save", CommandPayload::json(text)).text("value");
    FUZZ_CHECK(full && *full == *fast, "the short reader agrees with the full reader");
}

// An accepted request written back as the six-value array must read the same.
void check_api_request(const CommandPayload& payload) {
    const auto read = brevlo::read_api_request(payload);
    if (!read.request) {
        FUZZ_CHECK(starts_with(read.error, prefix("req", "api")), "req error prefix");
        return;
    }
    const brevlo::ApiRequest& req = *read.request;
    using json = nlohmann::json;
    // An absent form is written as null, otherwise as an array of [name, value] pairs in their
    // original order.
    json form = nullptr;
    if (req.form) {
        form = json::array();
        for (const auto& [name, value] : *req.form) form.push_back(json::array({name, value}));
    }
    // The six values in order are method, path, workspace, token, json and form; absent optionals
    // become null.
    const json six = json::array({req.method, req.path, req.workspace, req.token ? json(*req.token) : json(nullptr),
                                  req.json ? json(*req.json) : json(nullptr), form});
    // The array is wrapped as {"req": ...} and read again through a JSON payload, whatever payload
    // kind the first read came from.
    const auto again = brevlo::read_api_request(CommandPayload::json(json{{"req", six}}.dump()));
    FUZZ_CHECK(again.request.has_value(), "the written-back request is accepted");
    const brevlo::ApiRequest& back = *again.request;
    FUZZ_CHECK(back.method == req.method && back.path == req.path && back.workspace == req.workspace &&
                   back.token == req.token && back.json == req.json && back.form == req.form,
               "the written-back request reads the same");
}

// The immediate commands answer exactly once, with their value or a well-formed rejection.
void check_commands(const CommandPayload& payload) {
    for (const char* command : {"speaker", "session_save", "session_load"}) {
        auto responder = std::make_shared<brevlo::testing::RecordingResponder>();
        FUZZ_CHECK(brevlo::dispatch_command(command, payload, responder), "the command is known");
        // The count is checked before waiting, so the answer must already be given when
        // dispatch_command returns.
        FUZZ_CHECK(responder->count() == 1, "answered once, at once");
        const auto answer = responder->wait();
        if (answer.kind == brevlo::testing::Answer::Kind::reject) {
            // Only "speaker" has 'p' second, and it reads "on"; session_save and session_load read
            // "value".
            const std::string_view key = command[1] == 'p' ? "on" : "value";
            // "too large" is the one rejection allowed without the argument prefix.
            FUZZ_CHECK(answer.text == "too large" || starts_with(answer.text, prefix(key, command)), "rejection text");
        } else {
            FUZZ_CHECK(answer.kind == brevlo::testing::Answer::Kind::json, "answered with JSON");
            FUZZ_CHECK(nlohmann::json::accept(answer.text), "the answer is JSON");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The session commands run against memory, never the desktop's keyring.
    static const bool installed = [] {
        brevlo::install_credential_store(std::make_shared<brevlo::testing::MemoryStore>());
        return true;
    }();
    (void)installed;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)brevlo::parse_args_object(text);
    check_sole_text_member(text);
    // The same bytes go through both as JSON text and as a raw byte payload.
    for (const CommandPayload& payload : {CommandPayload::json(text), CommandPayload::bytes(text)}) {
        check_readers(payload);
        check_api_request(payload);
        check_commands(payload);
    }
    return 0;
}
