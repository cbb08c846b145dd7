// The relays' rules and readers, without a network: path, workspace and method checks and their order,
// the form encoder, the lossy decoder and the `req` reader. No call here may build the shared client.
#include <gtest/gtest.h>

#include <chrono>

#include "api_request.h"
#include "http_client.h"
#include "http_client_testing.h"
#include "relay_test_support.h"
#include "service_rules.h"
#include "text_codec.h"

namespace brevlo::testing {
namespace {

using nlohmann::json;

// api_url accepts "/login" with a query or fragment and any path below "/api/"; the refused cases
// include a changed case, extra segments after "/login", a doubled slash, "..", '@', a backslash,
// a space, a tab, DEL and non-ASCII bytes.
TEST(RelayRules, Paths) {
    const std::pair<const char*, bool> cases[] = {
        {"/login", true}, {"/login?next=1", true}, {"/api/", true}, {"/api/x#top", true},
        {"/api/recordings/proxy-by-name?file=a%2Fb.wav", true}, {"/api/x?q=~!", true},
        {"/login/", false}, {"/login/x", false}, {"/LOGIN", false}, {"/api", false}, {"api/x", false}, {"", false},
        {"/API/x", false}, {"/api/agents/a%20b/sip-config", false}, {"/api/x?u=a//b", false}, {"/api/x?f=a..b", false},
        {"/api/a@b", false}, {"/api/a\\b", false}, {"/api/a b", false}, {"/api/\xC3\xA9", false}, {"/api/a\tb", false},
        {"/api/a\x7f", false}, {"//api/x", false},
    };
    for (const auto& [path, ok] : cases) {
        const auto u = api_url(path);
        EXPECT_EQ(u.has_value(), ok) << path;
        // An accepted path is appended unchanged to the api host of the service domain.
        if (u) EXPECT_EQ(*u, "https://api." + domain() + path);
    }
}

// check_workspace accepts 1 to 63 lowercase letters, digits and hyphens with no hyphen at either
// end; check_method accepts only the five upper-case verbs, spelled exactly.
TEST(RelayRules, WorkspacesAndMethods) {
    const std::pair<std::string, bool> cases[] = {
        {"a", true}, {std::string(63, 'a'), true}, {"a--b", true}, {"api", true}, {"0-9", true},
        {std::string(64, 'a'), false}, {"", false}, {"-a", false}, {"a-", false}, {"Ab", false}, {"a.b", false},
        {"a_b", false}, {"\xC3\xA9", false},
    };
    for (const auto& [ws, ok] : cases) EXPECT_EQ(check_workspace(ws).has_value(), ok) << ws;
    // A workspace becomes a subdomain of the service domain.
    EXPECT_EQ(workspace_origin("acme"), "https://acme." + domain());
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(check_method(m)) << m;
    for (const char* m : {"get", "HEAD", "OPTIONS", "CONNECT", "TRACE", "GET ", ""}) EXPECT_FALSE(check_method(m)) << m;
}

// Spaces become '+', letters, digits and "*-._" stay as they are, and everything else, '~'
// included, is percent-encoded in upper-case hex; pairs are joined with '&', and an empty list
// gives an empty string.
TEST(RelayRules, FormEncoder) {
    EXPECT_EQ(form_urlencode({{"a b", "c&d"}, {"\xC3\xA9", "*-._~"}}), "a+b=c%26d&%C3%A9=*-._%7E");
    EXPECT_EQ(form_urlencode({}), "");
    EXPECT_EQ(form_urlencode({{"", ""}, {"=", "+%/\n"}}), "=&%3D=%2B%25%2F%0A");
}

// Invalid bytes become U+FFFD, the three bytes in R: overlong forms, surrogates and code points
// above U+10FFFF give one replacement per byte, while a valid but truncated prefix gives a single
// replacement and the byte after it is kept.
TEST(RelayRules, LossyDecoder) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"\xC3\x28", R + "("},
        {"\xE0\x80\x80", R + R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"a\xF0\x9F\x98", "a" + R},                 // cut short at the end: one replacement
        {"\xF0\x9F\x98\x80\xF0\x9F\x98x", "\xF0\x9F\x98\x80" + R + "x"},
        {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},       // a leading BOM stays
        {"\xC0\xAF\xFF\x80", R + R + R + R},
        {"", ""},
        {"\xE2\x82\xAC \xC3\xA9", "\xE2\x82\xAC \xC3\xA9"},
    };
    // A failure prints the expected text as JSON so the replacement characters show up as escapes.
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out) << json(out).dump();
}

// Keeps only the error text from reading `req` out of a JSON payload.
std::string read_error(const std::string& args) { return read_api_request(CommandPayload::json(args)).error; }

// Every error carries the argument-and-command prefix; text that is not JSON, or not an object,
// reports the key as missing; missing fields are reported in field order, and the first bad value
// met in the input wins over a later duplicate or a later field.
TEST(RelayRules, ReadingReq) {
    const std::string p = "invalid args `req` for command `api`: ";
    const std::pair<std::string, std::string> errors[] = {
        {R"({})", "command api missing required key req"},
        {R"([1])", "command api missing required key req"},
        {R"(not json)", "command api missing required key req"},
        {R"({"req":"x"})", "invalid type: string \"x\", expected struct ApiRequest"},
        {R"({"req":null})", "invalid type: null, expected struct ApiRequest"},
        {R"({"req":{"method":"GET","path":"/api/x"}})", "missing field `workspace`"},
        {R"({"req":{}})", "missing field `method`"},
        {R"({"req":{"workspace":"a"}})", "missing field `method`"},
        {R"({"req":{"method":"GET","method":"POST","path":"/api/x","workspace":"a"}})", "duplicate field `method`"},
        {R"({"req":{"method":1,"method":"POST"}})", "invalid type: integer `1`, expected a string"},
        {R"({"req":{"path":null,"method":"GET"}})", "invalid type: null, expected a string"},
        {R"({"req":{"method":"GET","path":"/api/x","workspace":"a","token":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"req":{"method":"GET","path":"/api/x","workspace":"a","form":{}}})", "invalid type: map, expected a sequence"},
        {R"({"req":{"method":"GET","path":"/api/x","workspace":"a","form":["a"]}})", "invalid type: string \"a\", expected a tuple of size 2"},
        {R"({"req":{"method":"GET","path":"/api/x","workspace":"a","form":[["a"]]}})", "invalid length 1, expected a tuple of size 2"},
        {R"({"req":{"method":"GET","path":"/api/x","workspace":"a","form":[["a","b","c"]]}})", "invalid length 3, expected fewer elements in array"},
        {R"({"req":{"method":"GET","path":"/api/x","workspace":"a","form":[["a",1]]}})", "invalid type: integer `1`, expected a string"},
        {R"({"req":{"form":[[1]],"method":2}})", "invalid type: integer `1`, expected a string"},
        {R"({"req":["GET","/api/x","a",null,null]})", "invalid length 5, expected struct ApiRequest with 6 elements"},
        {R"({"req":["GET","/api/x","a",null,null,null,1]})", "invalid length 7, expected fewer elements in array"},
        {R"({"req":["GET",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"req":[true]})", "invalid type: boolean `true`, expected a string"},
        {R"({"req":{"method":"GET","path":"/api/x","workspace":"a","json":1.5}})", "invalid type: floating point `1.5`, expected a string"},
    };
    for (const auto& [args, reason] : errors) EXPECT_EQ(read_error(args), p + reason) << args;
    // A bytes payload is refused before any parsing.
    EXPECT_EQ(read_api_request(CommandPayload::bytes("{}")).error,
              p + "command api expected a value for key req but the IPC call used a bytes payload");

    // Accepted shapes: unknown members skipped, the last top-level req counts, arrays in field order.
    const auto ok = read_api_request(CommandPayload::json(
        R"({"req":1,"req":{"x":{"method":1},"method":"PUT","path":"/api/\uD800","workspace":"w","token":null,)"
        R"("json":"{}","form":[["a","b"],["c","\u00e9"]]}})"));
    ASSERT_TRUE(ok.request) << ok.error;
    EXPECT_EQ(ok.request->method, "PUT");
    EXPECT_EQ(ok.request->path, "/api/\xEF\xBF\xBD");
    EXPECT_FALSE(ok.request->token);
    EXPECT_EQ(ok.request->json, "{}");
    EXPECT_EQ(*ok.request->form, (FormPairs{{"a", "b"}, {"c", "\xC3\xA9"}}));
    const auto arr = read_api_request(CommandPayload::json(R"({"req":["GET","/login","w","t",null,[]]})"));
    ASSERT_TRUE(arr.request) << arr.error;
    EXPECT_EQ(arr.request->token, "t");
    EXPECT_TRUE(arr.request->form && arr.request->form->empty());
    EXPECT_FALSE(arr.request->json);
}

// Each case puts the deep nesting where a string or struct is expected, so all three cases share
// one error; the first 80 characters are enough to tell them apart in a failure message.
TEST(RelayRules, ReadingReqNestedAMillionDeep) {
    // Answered like any value of the wrong type, on a relay worker, without running out of stack.
    const std::string p = "invalid args `req` for command `api`: invalid type: sequence, expected a string";
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const std::string cases[] = {
        "{\"req\":" + deep + "}",
        R"({"req":{"method":"GET","path":"/api/x","workspace":"a","form":[[)" + deep + "]]}}",
        R"({"req":{"x":)" + deep + R"(,"method":)" + deep + "}}",
    };
    for (const std::string& args : cases) {
        const Answer a = call("api", args);
        EXPECT_EQ(a.kind, Answer::Kind::reject);
        EXPECT_EQ(a.text, p) << args.substr(0, 80);
    }
}

// The product's limits (the relay suites run with smaller test limits).
TEST(RelayRules, ProductLimits) {
    // 209715200 is 200 × 1024 × 1024 bytes.
    EXPECT_EQ(max_body_bytes, 209'715'200u);
    EXPECT_EQ(idle_connection_seconds, 90);
}

// When several checks fail, a bad path is reported before a bad workspace and a bad workspace
// before a bad method; for `recording`, argument errors name workspace, then token, then path.
// After every refusal the shared HTTP client must still be unbuilt, so each check runs before any
// client is created.
TEST(RelayRules, CheckOrderAndNoClientBuilt) {
    struct Case { const char* command; json args; const char* expected; };
    const Case cases[] = {
        {"api", {{"req", {{"method", "get"}, {"path", "/api"}, {"workspace", "-a"}}}}, "bad path"},
        {"api", {{"req", {{"method", "HEAD"}, {"path", "/api/x"}, {"workspace", "-a"}}}}, "bad workspace"},
        {"api", {{"req", {{"method", "get"}, {"path", "/api/x"}, {"workspace", "a"}}}}, "bad method"},
        {"api", {{"req", {{"method", "HEAD"}, {"path", "/login"}, {"workspace", "a"}}}}, "bad method"},
        {"api", json::object(), "invalid args `req` for command `api`: command api missing required key req"},
        {"recording", {{"workspace", "-a"}, {"token", "t"}, {"path", "/api/recordings"}}, "bad path"},
        {"recording", {{"workspace", "-a"}, {"token", "t"}, {"path", "/API/recordings/x"}}, "bad path"},
        {"recording", {{"workspace", "a"}, {"token", "t"}, {"path", "/api/recording/x"}}, "bad path"},
        {"recording", {{"workspace", "a"}, {"token", "t"}, {"path", "/api/recordings/x?file=a..wav"}}, "bad path"},
        {"recording", {{"workspace", "a"}, {"token", "t"}, {"path", "/api/recordings/a%2F?x"}}, "bad path"},
        {"recording", {{"workspace", "-a"}, {"token", "t"}, {"path", "/api/recordings/x?file=a%2Fb"}}, "bad workspace"},
        {"recording", {{"token", 1}}, "invalid args `workspace` for command `recording`: command recording missing required key workspace"},
        {"recording", {{"workspace", "a"}, {"token", nullptr}, {"path", 1}},
         "invalid args `token` for command `recording`: invalid type: null, expected a string"},
        {"recording", {{"workspace", "a"}, {"token", ""}, {"path", false}},
         "invalid args `path` for command `recording`: invalid type: boolean `false`, expected a string"},
    };
    for (const Case& c : cases) {
        const Answer a = call(c.command, c.args.dump());
        EXPECT_EQ(a.kind, Answer::Kind::reject) << c.args;
        EXPECT_EQ(a.text, c.expected) << c.args;
    }
    EXPECT_FALSE(http_client_built());
}

TEST(RelayRulesDeathTest, ClientWithoutRootsIsFatal) {
    // The threadsafe style runs each death check in a fresh run of the test binary, so the child
    // does not inherit threads that earlier tests started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty bundle and one whose certificate does not decode both leave no root certificates,
    // and building the client must then end the process with this message.
    for (const char* roots : {"", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"})
        EXPECT_DEATH(
            {
                set_client_options_for_testing({.roots_pem = std::string(roots)});
                http_client();
            },
            "http client: no root certificates");
}

}  // namespace
}  // namespace brevlo::testing
