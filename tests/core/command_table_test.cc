// The command table: names, argument errors, `speaker`, and the session commands over a memory store.
#include "command_table.h"

#include <gtest/gtest.h>

#include "vault_test_support.h"

namespace brevlo {
namespace {

using testing::Answer;
using testing::call;
using testing::json_answer;
using testing::MemoryStore;
using testing::rejection;
using testing::ScopedStore;
using testing::start;

// Each test gets its own MemoryStore held through ScopedStore. The tests read and set its fields
// (entry, store_calls, deferred, the failure texts) to see what the commands did with it.
class CommandTable : public ::testing::Test {
protected:
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    ScopedStore scoped{store};
};

// The names are near misses: wrong case, trailing space or newline, a truncated name, an empty
// name, and "api" with an embedded NUL. That last string is built with length 4 so the NUL is
// kept. dispatch_command returns false and never answers. start answers exactly once with "Command
// … not found".
TEST_F(CommandTable, UnknownNamesAreRejectedOnceByInvoke) {
    const std::string names[] = {"Speaker", "API", "session_save ", "", "Session_load", "session_clea",
                                 "recordings", std::string("api\0", 4), "speaker\n"};
    for (const std::string& name : names) {
        auto probe = std::make_shared<testing::RecordingResponder>();
        EXPECT_FALSE(dispatch_command(name, CommandPayload::json("{}"), probe)) << name;
        EXPECT_EQ(probe->count(), 0u) << "dispatch must leave an unknown name unanswered: " << name;

        auto responder = start(name, "{\"on\":true,\"value\":\"x\"}");
        EXPECT_EQ(responder->wait(), rejection("Command " + name + " not found"));
        EXPECT_EQ(responder->count(), 1u);
    }
    // No rejected name may reach the store.
    EXPECT_EQ(store->store_calls, 0);
}

// For api and recording, dispatch_command returns true before the arguments are checked, and the
// rejection arrives later through the responder. With a bytes payload, the first key read is
// `workspace`.
TEST_F(CommandTable, RelaysAreKnownAtOnceAndRejectFromTheirTask) {
    struct Case {
        const char* name;
        CommandPayload payload;
        const char* error;
    };
    const Case cases[] = {
        {"api", CommandPayload::json("{}"), "invalid args `req` for command `api`: command api missing required key req"},
        {"api", CommandPayload::json(R"({"req":5})"),
         "invalid args `req` for command `api`: invalid type: integer `5`, expected struct ApiRequest"},
        {"recording", CommandPayload::json(R"({"token":"t","path":"/api/recordings/x"})"),
         "invalid args `workspace` for command `recording`: command recording missing required key workspace"},
        {"recording", CommandPayload::bytes("raw"),
         "invalid args `workspace` for command `recording`: command recording expected a value for key workspace but "
         "the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        EXPECT_TRUE(dispatch_command(c.name, c.payload, responder)) << c.name;
        EXPECT_EQ(responder->wait(), rejection(c.error)) << c.name;
        EXPECT_EQ(responder->count(), 1u);
    }
}

// speaker answers false whatever `on` says. Extra keys are ignored.
TEST_F(CommandTable, SpeakerAnswersFalse) {
    EXPECT_EQ(call("speaker", R"({"on":true})"), json_answer("false"));
    EXPECT_EQ(call("speaker", R"({"on":false,"extra":[1,2]})"), json_answer("false"));
    // The last of duplicate keys counts.
    EXPECT_EQ(call("speaker", R"({"on":1,"on":true})"), json_answer("false"));
}

// Each row shows how one kind of value is described. Integers appear in backticks and keep their
// full unsigned range. A whole floating point number gains ".0", so 1e2 shows as 100.0. Strings
// are quoted with JSON escapes, a lone surrogate already shows as U+FFFD, arrays are "sequence"
// and objects "map".
TEST_F(CommandTable, ArgumentErrors) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string speaker = "invalid args `on` for command `speaker`: ";
    const std::string save = "invalid args `value` for command `session_save`: ";
    const std::string rec_token = "invalid args `token` for command `recording`: ";
    struct Case {
        const char* command;
        CommandPayload payload;
        std::string error;
    };
    // Wraps text as a JSON payload to keep the table short.
    auto json = [](std::string text) { return CommandPayload::json(std::move(text)); };
    const Case cases[] = {
        // One row per kind of value description.
        {"speaker", json(R"({"on":null})"), speaker + "invalid type: null, expected a boolean"},
        {"speaker", json(R"({"on":1})"), speaker + "invalid type: integer `1`, expected a boolean"},
        {"speaker", json(R"({"on":-5})"), speaker + "invalid type: integer `-5`, expected a boolean"},
        {"speaker", json(R"({"on":1.5})"), speaker + "invalid type: floating point `1.5`, expected a boolean"},
        {"speaker", json(R"({"on":1e2})"), speaker + "invalid type: floating point `100.0`, expected a boolean"},
        {"speaker", json(R"({"on":"a\"b\n"})"), speaker + R"(invalid type: string "a\"b\n", expected a boolean)"},
        {"speaker", json(R"({"on":[]})"), speaker + "invalid type: sequence, expected a boolean"},
        {"speaker", json(R"({"on":{}})"), speaker + "invalid type: map, expected a boolean"},
        {"speaker", json(R"({"on":"\ud800"})"), speaker + "invalid type: string \"" + fffd + "\", expected a boolean"},
        {"speaker", json("{}"), speaker + "command speaker missing required key on"},
        {"speaker", json(""), speaker + "command speaker missing required key on"},
        {"speaker", json("[true]"), speaker + "command speaker missing required key on"},
        {"speaker", json(R"({"On":true})"), speaker + "command speaker missing required key on"},
        {"speaker", CommandPayload::bytes("{\"on\":true}"),
         speaker + "command speaker expected a value for key on but the IPC call used a bytes payload"},
        {"session_save", json(R"({"value":true})"), save + "invalid type: boolean `true`, expected a string"},
        {"session_save", json(R"({"value":null})"), save + "invalid type: null, expected a string"},
        {"session_save", json(R"({"value":18446744073709551615})"),
         save + "invalid type: integer `18446744073709551615`, expected a string"},
        {"session_save", json(R"({"value":{"accessToken":"t"}})"), save + "invalid type: map, expected a string"},
        {"session_save", json(R"({"session":"x"})"), save + "command session_save missing required key value"},
        {"session_save", CommandPayload::bytes(""),
         save + "command session_save expected a value for key value but the IPC call used a bytes payload"},
        {"recording", json(R"({"workspace":"acme","token":null,"path":"/api/recordings/x"})"),
         rec_token + "invalid type: null, expected a string"},
        {"recording", json(R"({"workspace":"acme","token":1.0,"path":5})"),
         rec_token + "invalid type: floating point `1.0`, expected a string"},
        {"recording", json(R"({"workspace":"acme","path":"/api/recordings/x"})"),
         rec_token + "command recording missing required key token"},
    };
    for (const auto& c : cases) {
        auto responder = start(c.command, c.payload);
        // Printing the payload identifies the row, since several rows share a command.
        EXPECT_EQ(responder->wait(), rejection(c.error)) << c.command << " " << c.payload.data;
        EXPECT_EQ(responder->count(), 1u);
    }
    // Rejected saves never reach the store.
    EXPECT_EQ(store->store_calls, 0);
}

TEST_F(CommandTable, SessionRoundTripAndArgumentsIgnoredByLoadAndClear) {
    // session_load ignores its arguments, and an empty store answers null.
    EXPECT_EQ(call("session_load", R"({"value":"x"})"), json_answer("null"));
    // A surrogate pair escaped in the page's JSON arrives as one character; escapes inside the text stay.
    EXPECT_EQ(call("session_save", R"({"value":"{\"accessToken\":\"é\\u0000\"}\ud83d\ude00","extra":1})"),
              json_answer("null"));
    // The escaped pair became one four-byte UTF-8 character. The escaped backslash before u0000
    // left a literal backslash-u0000 in the stored text.
    EXPECT_EQ(*store->entry, "{\"accessToken\":\"é\\u0000\"}\xF0\x9F\x98\x80");
    // session_load and session_clear accept a bytes payload. Load answers the stored text as a
    // JSON string.
    EXPECT_EQ(start("session_load", CommandPayload::bytes("junk"))->wait(),
              json_answer(R"("{\"accessToken\":\"é\\u0000\"}😀")"));
    // A lone surrogate in the page's text arrives as U+FFFD.
    EXPECT_EQ(call("session_save", R"({"value":"a\udc00b"})"), json_answer("null"));
    // The literal is split so that "b" is not read as a further hex digit of \xBD.
    EXPECT_EQ(*store->entry, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(start("session_clear", CommandPayload::bytes("junk"))->wait(), json_answer("null"));
    EXPECT_EQ(call("session_clear", "[1]"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer("null"));
}

// Arguments nested 100,000 deep, in every place: nothing may recurse over them (a stack overflow ends the
// program), keys the command does not read are skipped, and a deep value under a key it reads gets the
// usual argument error. `%` in a template stands for the deep value.
TEST_F(CommandTable, DeepArgumentsAreSkippedOrRejectedInEveryPlace) {
    // Both shapes hold 100,000 nested containers: arrays directly, objects through a chain of "a"
    // keys.
    constexpr std::size_t depth = 100'000;
    const std::string deep_array = std::string(depth, '[') + std::string(depth, ']');
    std::string deep_object;
    for (std::size_t i = 0; i < depth; ++i) deep_object += "{\"a\":";
    deep_object += "null" + std::string(depth, '}');
    // Never closed, so the whole payload is unreadable and every key reads as missing.
    const std::string unclosed = std::string(depth, '[');
    struct Deep {
        const std::string& text;
        const char* kind;  // how an argument error describes it
    };
    const Deep values[] = {{deep_array, "sequence"}, {deep_object, "map"}};

    const std::string speaker = "invalid args `on` for command `speaker`: ";
    const std::string save = "invalid args `value` for command `session_save`: ";
    const std::string rec = "invalid args `token` for command `recording`: ";
    const std::string api = "invalid args `req` for command `api`: ";
    const std::string recording_args = R"("workspace":"acme","token":"t","path":"/not-a-recording")";
    const std::string req = R"({"method":"GET","path":"/not-api","workspace":"acme"})";
    struct Case {
        const char* command;
        std::string args;  // `%` marks the deep value
        std::string answer;  // JSON text answered, or the rejection text
        bool rejected;
    };
    for (const Deep& deep : values) {
        const std::string kind = deep.kind;
        // Keys a command does not read are skipped whatever their depth. A deep value under a read
        // key gets the sequence or map type error. A later duplicate replaces a deep earlier one.
        // Rows answering "bad path" passed argument reading and failed on their path. session_save
        // stores "kept", which the session_load rows then answer.
        const Case cases[] = {
            {"speaker", R"({"x":%,"on":true})", "false", false},
            {"speaker", R"({"on":true,"x":%})", "false", false},
            {"speaker", R"({"on":true,"x":[1,{"y":%}]})", "false", false},
            {"speaker", R"({"on":%,"on":true})", "false", false},
            {"speaker", R"({"on":%})", speaker + "invalid type: " + kind + ", expected a boolean", true},
            {"speaker", R"({"on":true,"on":%})", speaker + "invalid type: " + kind + ", expected a boolean", true},
            {"speaker", "%", speaker + "command speaker missing required key on", true},
            {"speaker", R"({"on":true,"x":)" + unclosed + "}", speaker + "command speaker missing required key on", true},
            {"session_save", R"({"x":%,"value":"kept"})", "null", false},
            {"session_save", R"({"value":"kept","x":%})", "null", false},
            {"session_save", R"({"value":%})", save + "invalid type: " + kind + ", expected a string", true},
            {"session_save", "%", save + "command session_save missing required key value", true},
            {"session_load", R"({"x":%})", R"("kept")", false},
            {"session_load", "%", R"("kept")", false},
            {"recording", R"({"x":%,)" + recording_args + "}", "bad path", true},
            {"recording", "{" + recording_args + R"(,"x":%})", "bad path", true},
            {"recording", R"({"workspace":"acme","token":%,"path":"/api/recordings/x"})",
             rec + "invalid type: " + kind + ", expected a string", true},
            {"recording", "%", "invalid args `workspace` for command `recording`: command recording missing required key workspace",
             true},
            {"api", R"({"x":%,"req":)" + req + "}", "bad path", true},
            {"api", R"({"req":)" + req + R"(,"x":%})", "bad path", true},
            {"api", R"({"req":{"x":%,"method":"GET","path":"/not-api","workspace":"acme"}})", "bad path", true},
            {"api", R"({"req":{"method":"GET","path":"/not-api","workspace":"acme","json":%}})",
             api + "invalid type: " + kind + ", expected a string", true},
            {"api", "%", api + "command api missing required key req", true},
            {"session_clear", R"({"x":%})", "null", false},
            {"session_clear", "%", "null", false},
        };
        for (const Case& c : cases) {
            std::string args = c.args;
            // Only the first '%' is replaced; each template holds one.
            if (const auto at = args.find('%'); at != std::string::npos) args.replace(at, 1, deep.text);
            auto responder = start(c.command, args);
            const Answer expected = c.rejected ? rejection(c.answer) : json_answer(c.answer);
            EXPECT_EQ(responder->wait(), expected) << c.command << " " << c.args << " (" << kind << ")";
            EXPECT_EQ(responder->count(), 1u);
        }
        // The session_clear rows run last in each pass, so the entry is gone again before the next
        // kind.
        EXPECT_FALSE(store->entry.has_value());
    }
}

// A JSON argument object whose `value` is `text` (text holds no character that needs escaping).
std::string value_args(const std::string& text) { return R"({"value":")" + text + "\"}"; }

// The limit is 65,536 bytes of UTF-8, not characters. 65,537 × 'a' is one byte over. 32,769 × "é"
// is 65,538 bytes, though only 32,769 characters.
TEST_F(CommandTable, SessionSizeLimitCountsUtf8Bytes) {
    ASSERT_EQ(call("session_save", value_args("before")), json_answer("null"));
    // With the store deferred, an answer that comes before run_pending proves the size check runs
    // first.
    store->deferred = true;  // "too large" must come at once, without the store
    std::string two_byte;
    for (int i = 0; i < 32769; ++i) two_byte += "é";
    for (const std::string& text : {std::string(65537, 'a'), two_byte}) {
        auto responder = start("session_save", value_args(text));
        EXPECT_EQ(responder->count(), 1u);
        EXPECT_EQ(responder->wait(), rejection("too large"));
        EXPECT_EQ(store->pending(), 0u);
    }
    store->deferred = false;
    // A rejected save leaves the earlier session untouched.
    EXPECT_EQ(call("session_load"), json_answer(R"("before")"));
    const std::string limit(65536, 'b');
    // Exactly 65,536 bytes is still accepted.
    EXPECT_EQ(call("session_save", value_args(limit)), json_answer("null"));
    EXPECT_EQ(*store->entry, limit);
}

TEST_F(CommandTable, StoreFailuresRejectWithTheirTextAndKeepTheSession) {
    ASSERT_EQ(call("session_save", value_args("before")), json_answer("null"));
    // Store failure texts are passed to the page unchanged.
    store->store_failure = "Could not connect: No such file or directory";
    EXPECT_EQ(call("session_save", value_args("after")), rejection("Could not connect: No such file or directory"));
    store->store_failure.reset();
    EXPECT_EQ(call("session_load"), json_answer(R"("before")"));

    store->read_failure = "Data is not UTF-8 encoded";
    EXPECT_EQ(call("session_load"), rejection("Data is not UTF-8 encoded"));
    store->remove_failure = "Platform secure storage failure: Windows error code 5";
    EXPECT_EQ(call("session_clear"), rejection("Platform secure storage failure: Windows error code 5"));
    // Neither the failed save nor the failed clear changed the stored entry.
    EXPECT_EQ(*store->entry, "before");
}

// With the store deferred, invoke returns with nothing answered, and all five operations wait in
// the store. run_pending answers them in submission order. The first load sees "B", the last save,
// and the second load sees null after the clear.
TEST_F(CommandTable, SessionCommandsReturnBeforeTheStoreAnswersAndAnswerInOrder) {
    store->deferred = true;
    std::vector<std::string> order;
    auto track = [&](const char* label, std::shared_ptr<testing::RecordingResponder> r) {
        // `order` is captured by reference so the answers land in the test's vector; `label` is
        // captured by value.
        r->on_answer = [&order, label](const Answer& a) { order.push_back(std::string(label) + " " + a.text); };
        return r;
    };
    auto make = [] { return std::make_shared<testing::RecordingResponder>(); };
    auto save_a = track("save", make());
    auto save_b = track("save", make());
    auto load = track("load", make());
    auto clear = track("clear", make());
    auto load_again = track("load", make());
    invoke("session_save", CommandPayload::json(value_args("A")), save_a);
    invoke("session_save", CommandPayload::json(value_args("B")), save_b);
    invoke("session_load", CommandPayload::json("{}"), load);
    invoke("session_clear", CommandPayload::json("{}"), clear);
    invoke("session_load", CommandPayload::json("{}"), load_again);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(store->pending(), 5u);
    store->run_pending();
    EXPECT_EQ(order, (std::vector<std::string>{"save null", "save null", "load \"B\"", "clear null", "load null"}));
}

}  // namespace
}  // namespace brevlo
