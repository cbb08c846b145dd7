// The relays end to end against the test HTTPS service: what the server sees, answers, redirects,
// failures and limits. Runs once per listener (BREVLO_RELAY_LISTENER: alpn = HTTP/2, h1 = HTTP/1.1).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <openssl/ssl.h>

#include "http_client.h"
#include "http_client_testing.h"
#include "relay_test_support.h"

namespace brevlo::testing {
namespace {

using nlohmann::json;

// Generous, so a busy machine's slowness never reads as a time-out; the time-out cases wait them out.
constexpr long api_timeout_ms = 10000;
constexpr long recording_timeout_ms = 30000;
// The body limit's rule, with a test-sized limit: the production limit (max_body_bytes) would move
// hundreds of MiB and measure the machine. The production value is checked in relay_rules_test.
constexpr std::size_t body_limit = 8 * 1024 * 1024;

std::string listener() {
    const char* v = std::getenv("BREVLO_RELAY_LISTENER");
    return v && *v ? v : "alpn";
}
bool http2() { return listener() == "alpn"; }

// The short idle limit of the relay_idle run (BREVLO_RELAY_IDLE_SECONDS), or 0 in the other runs.
long idle_seconds() {
    const char* v = std::getenv("BREVLO_RELAY_IDLE_SECONDS");
    return v && *v ? std::atol(v) : 0;
}

class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        service().start();
        const std::string d = domain();
        auto to = [](const std::string& from, int port) { return from + ":127.0.0.1:" + std::to_string(port); };
        const int main_port = service().port(listener());
        ClientOptionsForTesting options;
        options.roots_pem = service().ca_pem();
        options.connect_to = {
            to("api." + d + ":443", main_port),     to("api." + d + ":8443", main_port),
            to("other." + d + ":443", main_port),   to("wrong." + d + ":443", main_port),
            to("api." + d + ":80", service().port("plain")),  to("api." + d + ":9443", service().port("silent")),
            to("api." + d + ":7443", service().port("closed")), to("api." + d + ":6443", service().port("untrusted")),
        };
        options.connect_timeout_ms = api_timeout_ms;
        options.api_timeout_ms = api_timeout_ms;
        options.recording_timeout_ms = recording_timeout_ms;
        options.max_body_bytes = body_limit;
        if (idle_seconds() > 0) {
            options.idle_connection_seconds = idle_seconds();
            options.api_timeout_ms = 600'000;  // a stalled request stays in flight for the whole run
        }
        set_client_options_for_testing(std::move(options));
    }
    void TearDown() override { service().stop(); }
};

// The echo route's view of an api call.
json echo(const std::string& method, const std::string& path, const json& extra = {}) {
    const Answer a = call("api", api_args(method, path, extra));
    EXPECT_EQ(a.kind, Answer::Kind::json) << a.text;
    if (a.kind != Answer::Kind::json) return json::object();
    const json response = a.json();
    EXPECT_EQ(response["status"], 200) << a.text;
    return json::parse(response["body"].get<std::string>());
}

std::string body_of(const json& seen) {
    std::string b64 = seen["body"];
    // Tiny base64 decoder for the echo's body.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -8;
    for (char c : b64) {
        const auto pos = alphabet.find(c);
        if (pos == std::string::npos) break;
        value = (value << 6) | static_cast<int>(pos);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

std::string url(const std::string& host_port, const std::string& path) { return "https://" + host_port + path; }
std::string api_host() { return "api." + domain(); }

// A redirect route path whose last hop goes to `target` (escaped whole: "//" may not appear in a path).
std::string redirect(int n, int code, const std::string& target) {
    std::string escaped;
    for (unsigned char c : target) {
        if (std::isalnum(c) || c == '-' || c == '_') escaped.push_back(static_cast<char>(c));
        else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            escaped += buf;
        }
    }
    return "/api/redirect?n=" + std::to_string(n) + "&code=" + std::to_string(code) + "&to=" + escaped;
}

TEST(Relay, RequestAsTheServerSeesIt) {
    const json seen = echo("POST", "/api/echo#top", {{"token", "tok"}, {"json", "{\"x\":1}"}});
    EXPECT_EQ(seen["path"], "/api/echo");
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["httpVersion"], http2() ? "2.0" : "1.1");
    const json& h = seen["headers"];
    EXPECT_EQ(h["origin"], "https://acme." + domain());
    EXPECT_EQ(h["accept"], "application/json");
    EXPECT_EQ(h["user-agent"], "Brevlo-App/1.0.0");
    EXPECT_EQ(h["authorization"], "Bearer tok");
    EXPECT_EQ(h["content-type"], "application/json");
    EXPECT_FALSE(h.contains("accept-encoding"));
    EXPECT_FALSE(h.contains("expect"));
    EXPECT_EQ(body_of(seen), "{\"x\":1}");
    if (http2()) EXPECT_EQ(seen["sensitive"], json::array({"authorization"}));

    // No token, null or empty: no Authorization at all.
    for (const json& token : {json(nullptr), json("")})
        EXPECT_FALSE(echo("GET", "/api/echo", {{"token", token}})["headers"].contains("authorization"));
    EXPECT_FALSE(echo("GET", "/login?next=1")["headers"].contains("authorization"));
}

TEST(Relay, BodiesForEveryMethod) {
    // form wins over json; an empty form is an empty form body; json goes with GET and DELETE too.
    const json form = echo("PUT", "/api/echo", {{"json", "{}"}, {"form", json::array({json::array({"a b", "c&d"})})}});
    EXPECT_EQ(form["method"], "PUT");
    EXPECT_EQ(form["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(body_of(form), "a+b=c%26d");
    const json empty_form = echo("POST", "/api/echo", {{"form", json::array()}});
    EXPECT_EQ(empty_form["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(body_of(empty_form), "");
    for (const char* method : {"GET", "DELETE", "PATCH"}) {
        const json seen = echo(method, "/api/echo", {{"json", "[1]"}});
        EXPECT_EQ(seen["method"], method);
        EXPECT_EQ(seen["headers"]["content-type"], "application/json") << method;
        EXPECT_EQ(body_of(seen), "[1]") << method;
    }
    // No body: no Content-Type, and an empty POST gets no form type from the client.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        const json seen = echo(method, "/api/echo");
        EXPECT_FALSE(seen["headers"].contains("content-type")) << method;
        EXPECT_EQ(body_of(seen), "") << method;
    }
}

TEST(Relay, NoCookiesKept) {
    const Answer set = call("api", api_args("GET", "/api/cookie"));
    ASSERT_EQ(set.kind, Answer::Kind::json);
    EXPECT_FALSE(echo("GET", "/api/echo")["headers"].contains("cookie"));
}

TEST(Relay, RecordingRequest) {
    const Answer a = call("recording", json({{"workspace", "acme"}, {"token", ""}, {"path", "/api/recordings/echo"}}).dump());
    ASSERT_EQ(a.kind, Answer::Kind::bytes) << a.text;
    const json seen = json::parse(std::string(a.bytes.begin(), a.bytes.end()));
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["headers"]["accept"], "*/*");
    EXPECT_EQ(seen["headers"]["origin"], "https://acme." + domain());
    // Node's HTTP/2 server drops an empty-valued header; over HTTP/1.1 "Bearer " arrives (its parser trims
    // the trailing space).
    if (!http2()) EXPECT_EQ(seen["headers"]["authorization"], "Bearer");
    const Answer with_token =
        call("recording", json({{"workspace", "acme"}, {"token", "t"}, {"path", "/api/recordings/echo"}}).dump());
    EXPECT_EQ(json::parse(std::string(with_token.bytes.begin(), with_token.bytes.end()))["headers"]["authorization"],
              "Bearer t");
}

TEST(Relay, StatusesAndBodies) {
    for (int code : {401, 500, 404}) {
        const Answer a = call("api", api_args("GET", "/api/status/" + std::to_string(code)));
        ASSERT_EQ(a.kind, Answer::Kind::json) << code;
        EXPECT_EQ(a.text, "{\"status\":" + std::to_string(code) + ",\"body\":\"{\\\"code\\\":" + std::to_string(code) + "}\"}");
    }
    EXPECT_EQ(call("api", api_args("GET", "/api/hex/c328")).text, "{\"status\":200,\"body\":\"\xEF\xBF\xBD(\"}");
    EXPECT_EQ(call("api", api_args("GET", "/api/status/204")).text, "{\"status\":204,\"body\":\"\"}");

    auto recording = [](const std::string& route) {
        return call("recording", json({{"workspace", "acme"}, {"token", "t"}, {"path", "/api/recordings/" + route}}).dump());
    };
    const Answer empty = recording("status/204");
    EXPECT_EQ(empty.kind, Answer::Kind::bytes);
    EXPECT_TRUE(empty.bytes.empty());
    for (int code : {401, 404, 500}) {
        const Answer a = recording("status/" + std::to_string(code));
        EXPECT_EQ(a.kind, Answer::Kind::reject);
        EXPECT_EQ(a.text, "http " + std::to_string(code));
    }
    const Answer gz = recording("gzip");
    ASSERT_EQ(gz.kind, Answer::Kind::bytes);
    ASSERT_GE(gz.bytes.size(), 2u);
    EXPECT_EQ(gz.bytes[0], 0x1F);  // still gzip: nothing decoded
    EXPECT_EQ(gz.bytes[1], 0x8B);
}

TEST(Relay, Redirects) {
    const std::string api = api_host();
    const std::string other = "other." + domain();
    // Ten hops are followed; the eleventh is refused.
    EXPECT_EQ(echo("GET", redirect(10, 302, "/api/echo"), {{"token", "t"}})["headers"]["authorization"], "Bearer t");
    EXPECT_EQ(call("api", api_args("GET", redirect(11, 302, "/api/echo"))).text, "network");

    // Method and body per status.
    struct Case { int code; const char* method; const char* seen_method; bool body_kept; };
    for (const Case& c : {Case{303, "POST", "GET", false}, Case{303, "PUT", "GET", false}, Case{302, "POST", "GET", false},
                          Case{301, "POST", "GET", false}, Case{301, "PUT", "PUT", true}, Case{307, "POST", "POST", true},
                          Case{308, "PATCH", "PATCH", true}}) {
        const json seen = echo(c.method, redirect(1, c.code, "/api/echo"), {{"json", "{\"k\":1}"}});
        EXPECT_EQ(seen["method"], c.seen_method) << c.code << c.method;
        EXPECT_EQ(body_of(seen), c.body_kept ? "{\"k\":1}" : "") << c.code << c.method;
        EXPECT_EQ(seen["headers"].contains("content-type"), c.body_kept) << c.code << c.method;
    }

    // Authorization: kept on the same host and port (any case), dropped on another host or port, and it
    // stays gone when the chain comes back; userinfo in a Location is not used.
    struct Hop { std::string target; bool kept; };
    const std::string back = url(other, redirect(1, 302, url(api, "/api/echo")));
    for (const Hop& h : {Hop{url("API." + domain(), "/api/echo"), true}, Hop{url(api + ":443", "/api/echo"), true},
                         Hop{url(other, "/api/echo"), false}, Hop{url(api + ":8443", "/api/echo"), false},
                         Hop{back, false}, Hop{url("user:pw@" + api, "/api/echo"), true}}) {
        const json seen = echo("GET", redirect(1, 307, h.target), {{"token", "t"}});
        EXPECT_EQ(seen["headers"].value("authorization", ""), h.kept ? "Bearer t" : "") << h.target;
    }

    // Never to plain http, not even to the same host and port: nothing reaches the plain listener.
    const int plain_before = service().counts()["plain"];
    for (int code : {301, 307, 308})
        EXPECT_EQ(call("api", api_args("POST", redirect(1, code, "http://" + api + "/api/echo"), {{"form", json::array()}})).text,
                  "network");
    EXPECT_EQ(call("api", api_args("GET", redirect(1, 302, "http://" + api + ":443/api/echo"))).text, "network");
    EXPECT_EQ(service().counts()["plain"], plain_before);
    // A Location that does not parse leaves the 3xx as the answer.
    EXPECT_EQ(call("api", api_args("GET", redirect(1, 302, "https://[::1"))).json()["status"], 302);
}

TEST(Relay, FailuresTimeoutsAndNetwork) {
    const std::string api = api_host();
    auto via = [](const std::string& target) { return api_args("GET", redirect(1, 302, target)); };
    struct Case { const char* command; std::string args; const char* expected; };
    const Case cases[] = {
        {"api", api_args("GET", "/api/stall-head"), "timeout"},
        {"api", api_args("GET", "/api/stall-body"), "network"},
        {"api", api_args("GET", "/api/reset-body"), "network"},
        {"api", via(url(api + ":9443", "/api/echo")), "timeout"},   // TLS never answers
        {"api", via(url(api + ":7443", "/api/echo")), "network"},   // refused
        {"api", via(url(api + ":6443", "/api/echo")), "network"},   // unknown CA
        {"api", via(url("wrong." + domain(), "/api/echo")), "network"},  // certificate for another name
        {"api", api_args("GET", "/api/echo", {{"token", "a\r\nX-Injected: 1"}}), "network"},
        {"api", api_args("GET", "/api/echo", {{"token", std::string("a\x7f")}}), "network"},
        {"recording", json({{"workspace", "acme"}, {"token", "a\nb"}, {"path", "/api/recordings/echo"}}).dump(), "network"},
        {"recording", json({{"workspace", "acme"}, {"token", ""}, {"path", "/api/recordings/stall-head"}}).dump(), "timeout"},
        {"recording", json({{"workspace", "acme"}, {"token", ""}, {"path", "/api/recordings/stall-body"}}).dump(), "network"},
    };
    std::vector<std::shared_future<Answer>> pending;
    for (const Case& c : cases) pending.push_back(start(c.command, c.args));
    // The recording's own time-out replaces the api one: this head comes after the api time-out (and
    // long before the recording's).
    auto late = start("recording", json({{"workspace", "acme"}, {"token", ""},
                                         {"path", "/api/recordings/stall-head?ms=" + std::to_string(api_timeout_ms + 2000)}})
                                       .dump());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Answer a = pending[i].get();
        EXPECT_EQ(a.kind, Answer::Kind::reject) << cases[i].args;
        EXPECT_EQ(a.text, cases[i].expected) << cases[i].args;
    }
    const Answer a = late.get();
    ASSERT_EQ(a.kind, Answer::Kind::bytes) << a.text;
    EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), "late");
}

TEST(Relay, BodySizeLimit) {
    auto recording = [](std::size_t n) {
        return start("recording",
                     json({{"workspace", "acme"}, {"token", ""}, {"path", "/api/recordings/bytes/" + std::to_string(n)}}).dump());
    };
    auto exact = recording(body_limit);
    auto over = recording(body_limit + 1);
    auto api_over = start("api", api_args("GET", "/api/bytes/" + std::to_string(body_limit + 1)));
    const Answer& a = exact.get();
    ASSERT_EQ(a.kind, Answer::Kind::bytes) << a.text;
    EXPECT_EQ(a.bytes.size(), body_limit);
    EXPECT_EQ(over.get().text, "too large");
    EXPECT_EQ(api_over.get().text, "too large");
}

TEST(Relay, ManyAtOnce) {
    // The server answers only once all twenty wait at the same time.
    std::vector<std::shared_future<Answer>> pending;
    for (int i = 0; i < 20; ++i) pending.push_back(start("api", api_args("GET", "/api/barrier?n=20&key=" + listener())));
    for (auto& f : pending) EXPECT_EQ(f.get().text, "{\"status\":200,\"body\":\"20\"}");
}

// The client's ESTABLISHED connections to the listener, as ss sees them (only this process connects).
int established_connections() {
    const std::string cmd = "ss -tnH state established '( dport = :" + std::to_string(service().port(listener())) + " )'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(p)) != EOF;) lines += c == '\n';
    return pclose(p) == 0 ? lines : -1;
}

// Polls until `done` holds; false after a generous deadline (past the idle limit).
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + idle_seconds());
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

TEST(RelayIdle, IdleConnectionsCloseAtTheLimitWhileBusyOnesStay) {
    if (idle_seconds() <= 0) GTEST_SKIP() << "runs as relay_idle, with a short idle limit";
    using Clock = std::chrono::steady_clock;
    const Clock::time_point before = Clock::now();
    ASSERT_EQ(call("api", api_args("GET", "/api/echo")).json()["status"], 200);
    ASSERT_TRUE(eventually([] { return established_connections() == 0; })) << established_connections();
    // Not before the limit: the request began before the connection's last use.
    EXPECT_GE(Clock::now() - before, std::chrono::seconds(idle_seconds()));

    // Two connections (api., then other. through a redirect); then a request that stalls keeps one busy.
    const std::string to_other = url("other." + domain(), "/api/echo");
    ASSERT_EQ(call("api", api_args("GET", redirect(1, 302, to_other))).json()["status"], 200);
    const int waiting = service().counts()["waiting"];
    auto stalled = start("api", api_args("GET", "/api/stall-head?ms=600000"));
    ASSERT_TRUE(eventually([&] { return service().counts()["waiting"] == waiting + 1; }));
    // The idle one closes; the busy one stays with its request in flight.
    ASSERT_TRUE(eventually([] { return established_connections() == 1; })) << established_connections();
    EXPECT_EQ(service().counts()["waiting"], waiting + 1);
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(RelayExit, ExitingWithStalledRelaysEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int before = service().counts()["waiting"];
            for (int i = 0; i < 20; ++i)
                start(i % 2 ? "api" : "recording",
                      i % 2 ? api_args("GET", "/api/stall-head")
                            : json({{"workspace", "acme"}, {"token", ""}, {"path", "/api/recordings/stall-head"}}).dump());
            while (service().counts()["waiting"].get<int>() < before + 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Exit handlers run while the network thread may still be in a TLS handshake or reading a body, so TLS
// must stay usable to the very end of exit(): a handler registered before the client exists runs after
// every handler registered later, and it must still be able to make a TLS context.
void tls_still_usable_at_exit() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) std::_Exit(3);
    SSL_CTX_free(ctx);
}

TEST(RelayExit, TlsStaysUsableWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(tls_still_usable_at_exit);
            const Answer a = call("recording", json({{"workspace", "acme"}, {"token", ""},
                                                     {"path", "/api/recordings/bytes/3"}}).dump());
            if (a.kind != Answer::Kind::bytes) std::_Exit(4);
            // A few transfers still moving bytes as the process goes.
            for (int i = 0; i < 4; ++i)
                start("recording",
                      json({{"workspace", "acme"}, {"token", ""}, {"path", "/api/recordings/bytes/100000000"}}).dump());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RelayProxy, ProxyVariablesReadOnce) {
    // Own process (ctest filter): the client is built by the first call below.
    ASSERT_FALSE(http_client_built());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(service().port("proxy"));
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    setenv("NO_PROXY", "", 1);
    const int before = service().counts()["proxy"];
    EXPECT_EQ(echo("GET", "/api/echo")["method"], "GET");
    EXPECT_EQ(service().counts()["proxy"], before + 1);
    // Changing the variables later changes nothing: the next new connection still goes through the proxy.
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(service().port("closed"))).c_str(), 1);
    setenv("NO_PROXY", ("other." + domain()).c_str(), 1);
    EXPECT_EQ(echo("GET", redirect(1, 302, url("other." + domain(), "/api/echo")))["method"], "GET");
    EXPECT_EQ(service().counts()["proxy"], before + 2);  // another host: a new tunnel
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
}

// Runs a shell command line; its stdout and exit status.
std::pair<std::string, int> shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(RelayInvokeTool, PrintsOneLine) {
    const std::string roots = service().dir() + "/ca.pem";
    const std::string base = std::string(BREVLO_INVOKE_PATH) + " --roots " + roots + " --connect-to api." + domain() +
                             ":443:127.0.0.1:" + std::to_string(service().port(listener())) + " --timeout-ms 30000 ";
    auto quoted = [](const json& j) { return "'" + j.dump() + "'"; };
    const auto rec = [&](const std::string& path) {
        return shell(base + "recording " + quoted({{"workspace", "acme"}, {"token", "t"}, {"path", path}}));
    };
    // sha256 of three "a" bytes
    EXPECT_EQ(rec("/api/recordings/bytes/3"),
              std::make_pair(std::string("bytes 3 9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0\n"), 0));
    EXPECT_EQ(rec("/api/recordings/status/404"), std::make_pair(std::string("reject \"http 404\"\n"), 0));
    EXPECT_EQ(shell(base + "api " + quoted(json::parse(api_args("GET", "/api/status/201")))),
              std::make_pair(std::string("resolve {\"status\":201,\"body\":\"{\\\"code\\\":201}\"}\n"), 0));
    EXPECT_EQ(shell(base + "Api '{}'"), std::make_pair(std::string("reject \"Command Api not found\"\n"), 0));
}

TEST(RelaySystemStore, SystemRootsAreNotTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // The test CA stands in for the whole system store; the built-in roots must still not trust it.
    const std::string certs = service().dir() + "/system-certs";
    const std::string setup = "mkdir -p " + certs + " && cp " + service().dir() + "/ca.pem " + certs +
                              "/ca-certificates.crt && cp " + service().dir() + "/ca.pem " + certs + "/$(openssl x509 -hash -noout -in " +
                              service().dir() + "/ca.pem).0";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    const std::string connect = "api." + domain() + ":443:127.0.0.1:" + std::to_string(service().port(listener()));
    const std::string args = "'" + api_args("GET", "/api/echo") + "'";
    auto run = [&](const std::string& extra) {
        return shell("unshare -m sh -c 'mount --bind " + certs + " /etc/ssl/certs && exec \"$0\" \"$@\"' " +
                     BREVLO_INVOKE_PATH + " " + extra + " --connect-to " + connect + " api " + args)
            .first;
    };
    EXPECT_EQ(run("--connect-timeout-ms 30000"), "reject \"network\"\n");
    EXPECT_EQ(run("--roots " + service().dir() + "/ca.pem").substr(0, 21), "resolve {\"status\":200");
}

}  // namespace
}  // namespace brevlo::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new brevlo::testing::ServiceEnvironment);
    return RUN_ALL_TESTS();
}
