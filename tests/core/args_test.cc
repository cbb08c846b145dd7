// The argument intake: surrogate repair, object-only reading, duplicates, and the rejection texts.
#include "args.h"

#include <gtest/gtest.h>

namespace brevlo {
namespace {

TEST(Args, RepairsOnlyLoneSurrogates) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},        // valid pair stays
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},        // lower-case hex too
        {R"("\uD800")", R"("\uFFFD")"},                    // lone high
        {R"("\uDC00x")", R"("\uFFFDx")"},                  // lone low
        {R"("\uDE00\uD83D")", R"("\uFFFD\uFFFD")"},        // reversed pair
        {R"("\uD800\uD800\uDC00")", R"("\uFFFD\uD800\uDC00")"},
        {R"("\uD800\n")", R"("\uFFFD\n")"},
        {R"("\\uD800")", R"("\\uD800")"},                  // escaped backslash: literal text
        {R"("\u00e9\uD7FF\uE000")", R"("\u00e9\uD7FF\uE000")"},
        {R"("\uD80")", R"("\uD80")"},                      // not an escape at all: left for the parser
    };
    // Streaming `in` makes a failing case name its own input.
    for (const auto& [in, out] : cases) EXPECT_EQ(repair_lone_surrogates(in), out) << in;
}

TEST(Args, ReadsObjectsOnly) {
    // The lone surrogate is repaired before decoding, so the value is U+FFFD as its three UTF-8
    // bytes.
    EXPECT_EQ(parse_args_object(R"({"a":"\uD800"})")["a"], "\xEF\xBF\xBD");
    // With duplicate keys the later value replaces the earlier one.
    EXPECT_EQ(parse_args_object(R"({"a":1,"a":2})")["a"], 2);
    // Every input that is not one whole JSON object gives an empty object rather than an error.
    // This includes an unclosed object, trailing text after a valid object, and a byte that is not
    // UTF-8.
    for (const char* text : {"", "[]", "\"x\"", "null", "1", "{", "{\"a\":1} x", "\xff"})
        EXPECT_TRUE(parse_args_object(text).empty()) << text;
}

TEST(Args, RejectionTexts) {
    const ArgReader speaker("speaker", CommandPayload::json(R"({"on":1,"n":null,"s":"x","b":true})"));
    // Every rejection starts with "invalid args `key` for command `name`: ". An integer is not
    // taken as a boolean.
    EXPECT_EQ(speaker.boolean("on").error,
              "invalid args `on` for command `speaker`: invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(speaker.boolean("n").error,
              "invalid args `n` for command `speaker`: invalid type: null, expected a boolean");
    EXPECT_EQ(speaker.text("b").error,
              "invalid args `b` for command `speaker`: invalid type: boolean `true`, expected a string");
    // An absent key gets its own text, distinct from a type mismatch.
    EXPECT_EQ(speaker.text("x").error,
              "invalid args `x` for command `speaker`: command speaker missing required key x");
    EXPECT_EQ(*speaker.text("s"), "x");
    EXPECT_TRUE(*speaker.boolean("b"));
    // A key present with null is not a missing key: value() returns it.
    EXPECT_TRUE(speaker.value("n")->is_null());

    // A bytes payload fails every typed read, even when its bytes happen to be valid JSON.
    const ArgReader bytes("session_save", CommandPayload::bytes("{\"value\":\"x\"}"));
    EXPECT_EQ(bytes.text("value").error,
              "invalid args `value` for command `session_save`: command session_save expected a value for key "
              "value but the IPC call used a bytes payload");
    EXPECT_FALSE(bytes.value("value"));

    // A JSON array payload reads like an empty object, so the key is reported missing.
    const ArgReader not_object("speaker", CommandPayload::json("[true]"));
    EXPECT_EQ(not_object.boolean("on").error,
              "invalid args `on` for command `speaker`: command speaker missing required key on");
    // Key matching is case-sensitive: "On" does not satisfy "on".
    EXPECT_FALSE(ArgReader("api", CommandPayload::json(R"({"On":true})")).boolean("on"));  // exact key
}

TEST(Args, DeepValuesAreKeptShallow) {
    // Two 100,000-deep arrays sit among ordinary keys. Reading "on" must still work, so parsing
    // cannot fail the whole object over one deep member.
    const std::string deep = std::string(100'000, '[') + "1" + std::string(100'000, ']');
    const ArgReader args("speaker", CommandPayload::json(R"({"d":)" + deep + R"(,"s":[[[1]]],"r":)" + deep +
                                                         R"(,"r":[2],"on":true})"));
    EXPECT_TRUE(*args.boolean("on"));
    // value() reports the depth failure, while text() still describes the outer value as a
    // sequence.
    EXPECT_EQ(args.value("d").error, "invalid args `d` for command `speaker`: recursion limit exceeded");
    EXPECT_EQ(args.text("d").error, "invalid args `d` for command `speaker`: invalid type: sequence, expected a string");
    EXPECT_EQ(*args.value("s"), ArgValue::parse("[[[1]]]"));
    // The first "r" is too deep; the second "r" replaces it with a normal value.
    EXPECT_EQ(*args.value("r"), ArgValue::parse("[2]"));  // a repeated key starts afresh

    // Up to 32 containers deep (the argument object included) the value is whole; deeper ones are empty.
    const std::string kept = std::string(31, '[') + "1" + std::string(31, ']');
    // 31 arrays plus the enclosing object make 32 containers, the most that is kept whole.
    EXPECT_EQ(*ArgReader("speaker", CommandPayload::json(R"({"k":)" + kept + "}")).value("k"), ArgValue::parse(kept));
    // One more level gives 32 arrays under the object, 33 containers in all. Walking 31 steps of
    // [0] from the outermost array reaches the 32nd array, whose content has been dropped.
    const ArgValue cut = parse_args_object(R"({"k":[)" + kept + "]}")["k"];
    const ArgValue* inner = &cut;
    for (int i = 0; i < 31; ++i) inner = &(*inner)[0];
    EXPECT_EQ(*inner, ArgValue::array());
}

// sole_text_member only accepts the exact shape {"key":"string"}: no whitespace, one member, the
// exact key, and valid JSON string content. Whenever it accepts, its answer must equal
// ArgReader::text; any other input it must decline.
TEST(Args, SoleTextMemberReadsWhatTheReaderReads) {
    // Texts the short reader takes (it must read exactly what ArgReader reads) and texts it leaves to
    // ArgReader (whatever that then answers).
    const std::pair<std::string, bool> cases[] = {
        {R"({"value":""})", true},
        {R"({"value":"{\"accessToken\":\"t\",\"name\":\"Zoë\"}"})", true},
        {R"({"value":"\\ \/ \b\f\n\r\t \u0000 \u00e9\u00E9 \uD83D\uDE00 \ud83d\ude00"})", true},
        {R"({"value":"a\uD800b \uDC00 \uDE00\uD83D \uD800\uD800\uDC00 \uD800\n \uD800\\uDC00"})", true},
        {"{\"value\":\"\x7f \xF0\x9F\x98\x80\"}", true},
        {"{\"value\":\"" + std::string(70000, 'a') + "\"}", true},
        {R"({"value":"a\"})", false},              // the closing quote is escaped: not JSON
        {R"({"value":"a\\"})", true},
        {R"({"value":"a","x":"b"})", false},        // another member
        {R"({"x":"b","value":"a"})", false},
        {R"({"value":"a","value":"b"})", false},    // duplicates: the last counts, ArgReader tells
        {R"({ "value":"a"})", false},
        {R"({"value": "a"})", false},
        {R"({"value":"a"} )", false},
        {R"({"value":1})", false},
        {R"({"value":"a)", false},
        {R"({"value":"a\x"})", false},
        {R"({"value":"\u12"})", false},
        {R"({"value":"\u12G4"})", false},
        {"{\"value\":\"a\tb\"}", false},            // a raw control character: not JSON
        {"{\"value\":\"\xC3\x28\"}", false},        // not UTF-8: not JSON
        {"{\"value\":\"\xED\xA0\x80\"}", false},
        {R"({"Value":"a"})", false},
        {R"({"valu":"a"})", false},
        {"", false},
        {R"({"value":")", false},
        {R"({"value"})", false},
    };
    // Declined cases check nothing about ArgReader; only accepted ones are compared.
    for (const auto& [text, short_read] : cases) {
        const auto fast = sole_text_member(text, "value");
        // The prefix of 80 characters keeps the 70,000-character case short in failure output.
        EXPECT_EQ(fast.has_value(), short_read) << text.substr(0, 80);
        if (!fast) continue;
        const auto full = ArgReader("session_save", CommandPayload::json(text)).text("value");
        // ASSERT stops the iteration so `*full` is never read after a failed read.
        ASSERT_TRUE(full) << full.error;
        EXPECT_EQ(*fast, *full) << text.substr(0, 80);
    }
}

}  // namespace
}  // namespace brevlo
