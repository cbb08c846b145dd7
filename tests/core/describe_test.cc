// Value descriptions used in argument errors.
#include "json_describe.h"

#include <gtest/gtest.h>

namespace brevlo {
namespace {

TEST(Describe, ValuesAsParsed) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"1", "integer `1`"},
        {"-5", "integer `-5`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"1.5", "floating point `1.5`"},
        {"1.0", "floating point `1.0`"},
        {"1e2", "floating point `100.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"-0.25", "floating point `-0.25`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {R"("a\"b\n")", R"(string "a\"b\n")"},
        {R"("\\ \r\t\u0000\u0001\u001f\u007f\u0085 é")", R"(string "\\ \r\t\0\u{1}\u{1f}\u{7f}\u{85} é")"},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(describe_value(nlohmann::json::parse(text)), expected) << text;
}

TEST(Describe, InvalidTypeText) {
    // invalid_type joins a value's description and the expected kind into one error text.
    EXPECT_EQ(invalid_type(describe_integer(1), "a boolean"), "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace brevlo
