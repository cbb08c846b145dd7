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
    for (const auto& [in, out] : cases) EXPECT_EQ(repair_lone_surrogates(in), out) << in;
}

TEST(Args, ReadsObjectsOnly) {
    EXPECT_EQ(parse_args_object(R"({"a":"\uD800"})")["a"], "\xEF\xBF\xBD");
    EXPECT_EQ(parse_args_object(R"({"a":1,"a":2})")["a"], 2);
    for (const char* text : {"", "[]", "\"x\"", "null", "1", "{", "{\"a\":1} x", "\xff"})
        EXPECT_TRUE(parse_args_object(text).empty()) << text;
}

TEST(Args, RejectionTexts) {
    const ArgReader speaker("speaker", CommandPayload::json(R"({"on":1,"n":null,"s":"x","b":true})"));
    EXPECT_EQ(speaker.boolean("on").error,
              "invalid args `on` for command `speaker`: invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(speaker.boolean("n").error,
              "invalid args `n` for command `speaker`: invalid type: null, expected a boolean");
    EXPECT_EQ(speaker.text("b").error,
              "invalid args `b` for command `speaker`: invalid type: boolean `true`, expected a string");
    EXPECT_EQ(speaker.text("x").error,
              "invalid args `x` for command `speaker`: command speaker missing required key x");
    EXPECT_EQ(*speaker.text("s"), "x");
    EXPECT_TRUE(*speaker.boolean("b"));
    EXPECT_TRUE(speaker.value("n")->is_null());

    const ArgReader bytes("session_save", CommandPayload::bytes("{\"value\":\"x\"}"));
    EXPECT_EQ(bytes.text("value").error,
              "invalid args `value` for command `session_save`: command session_save expected a value for key "
              "value but the IPC call used a bytes payload");
    EXPECT_FALSE(bytes.value("value"));

    const ArgReader not_object("speaker", CommandPayload::json("[true]"));
    EXPECT_EQ(not_object.boolean("on").error,
              "invalid args `on` for command `speaker`: command speaker missing required key on");
    EXPECT_FALSE(ArgReader("api", CommandPayload::json(R"({"On":true})")).boolean("on"));  // exact key
}

}  // namespace
}  // namespace brevlo
