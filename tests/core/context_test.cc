// The application context: identity, window, policy and capability as compiled; the context thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include "app_context.h"

using namespace brevlo;

namespace {
const AssetData kNoAssets{{}, {}, 0, {}, "", {}};
const AssetTable kNoTable(kNoAssets);
}  // namespace

// build_context fills every field from constants compiled into the program, so each expectation
// here pins one of them and a change to identity, window, policy or capability fails this test.
TEST(Context, BuiltFromCompiledConstants) {
    const auto c = build_context(kNoTable);
    EXPECT_EQ(c.product_name, "Brevlo");
    EXPECT_EQ(c.version, "1.0.0");
    EXPECT_EQ(c.semver.major, 1u);
    EXPECT_EQ(c.semver.minor, 0u);
    EXPECT_EQ(c.semver.patch, 0u);
    EXPECT_TRUE(c.semver.pre_release.empty() && c.semver.build.empty());
    EXPECT_EQ(c.identifier, "com.brevlo");
    EXPECT_EQ(c.authors, "Kestrune Cloud Services");
    EXPECT_EQ(c.description, "Brevlo softphone. A product of Kestrune Cloud Services.");
    EXPECT_EQ(c.main_binary_name, "brevlo");
    EXPECT_TRUE(c.global_api);
    // The context holds the caller's table by address, compared here as a pointer, so the table it
    // is built from must outlive the context.
    EXPECT_EQ(c.assets, &kNoTable);

    const auto& w = c.window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "/index.html");
    EXPECT_EQ(w.title, "Brevlo");
    EXPECT_EQ(w.width, 400.0);
    EXPECT_EQ(w.height, 760.0);
    EXPECT_EQ(w.min_width, 340.0);
    EXPECT_EQ(w.min_height, 560.0);
    EXPECT_TRUE(w.center && w.visible && w.focus && w.resizable && w.maximizable && w.minimizable && w.closable &&
                w.decorations && w.drag_drop_enabled && w.autoplay_without_gesture);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.incognito ||
                 w.zoom_hotkeys || w.browser_extensions || w.skip_taskbar || w.content_protected);

    // The service domain comes from a build-time macro, so the expected policy is assembled from
    // it rather than written out.
    const std::string domain = BREVLO_SERVICE_DOMAIN;
    EXPECT_EQ(c.security.csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "media-src 'self' blob: mediastream:; font-src 'self'; connect-src 'self' ipc: brevlo://localhost "
              "wss://sip." + domain + " wss://*." + domain);
    EXPECT_FALSE(c.security.freeze_prototype);
    EXPECT_TRUE(c.security.csp_modification);
    EXPECT_EQ(c.security.pattern, "brownfield");
    EXPECT_FALSE(c.security.asset_protocol);

    // The six icon images match the six embedded PNG sizes, 16 to 256, that the icon tests check.
    EXPECT_EQ(c.capability.allowed.size(), 113u);
    ASSERT_TRUE(c.window_icon);
    EXPECT_EQ(c.window_icon->size(), 6u);
}

// parse_semantic_version gives an empty optional for any rejected text; "10.20.30-rc.1+b7" splits
// into 10, 20, 30, "rc.1" and "b7", while a missing part, a leading zero, an empty pre-release
// after '-', a non-digit, empty text and a fourth part are all refused.
TEST(Context, SemanticVersions) {
    struct Case {
        const char* text;
        bool ok;
        unsigned major, minor, patch;
        const char* pre;
        const char* build;
    };
    const Case cases[] = {
        {"1.0.0", true, 1, 0, 0, "", ""},     {"10.20.30-rc.1+b7", true, 10, 20, 30, "rc.1", "b7"},
        {"1.0", false, 0, 0, 0, "", ""},      {"01.0.0", false, 0, 0, 0, "", ""},
        {"1.0.0-", false, 0, 0, 0, "", ""},   {"1.0.x", false, 0, 0, 0, "", ""},
        {"", false, 0, 0, 0, "", ""},         {"1.0.0.0", false, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto v = parse_semantic_version(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        // A rejected text has no fields to compare.
        if (!v) continue;
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre_release, c.pre);
        EXPECT_EQ(v->build, c.build);
    }
}

// The results are read right after run_on_thread returns, so it must wait for the job to finish
// before returning.
TEST(Context, BuiltOnANamedThreadWithAnEightMebibyteStack) {
    std::string name;
    std::size_t stack = 0;
    pthread_t caller = pthread_self(), runner{};
    run_on_thread(kContextThreadName, kContextStackBytes, [&] {
        char buffer[32] = {};
        // Linux thread names hold at most 15 characters plus the terminator, so 32 bytes are
        // enough for "app-context".
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        runner = pthread_self();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    EXPECT_EQ(name, "app-context");
    EXPECT_EQ(kContextStackBytes, 8388608u);
    // The stack actually granted may be larger than requested, hence at least rather than equal;
    // 8388608 is 8 × 1024 × 1024.
    EXPECT_GE(stack, kContextStackBytes);
    // The job must run on a new thread, not inline on the caller.
    EXPECT_FALSE(pthread_equal(caller, runner));

    // The stack is really there: 6 MiB of locals fit.
    bool deep = false;
    run_on_thread("deep", kContextStackBytes, [&] {
        // 6 << 20 is 6291456 bytes; volatile keeps the array and both writes from being dropped,
        // so both ends of the array really lie on the thread's stack.
        volatile char big[6 << 20];
        big[0] = 1;
        big[sizeof big - 1] = 1;
        deep = big[0] + big[sizeof big - 1] == 2;
    });
    EXPECT_TRUE(deep);

    // The thread-building entry point must still yield the compiled identity.
    const auto c = build_context_on_thread(kNoTable);
    EXPECT_EQ(c.product_name, "Brevlo");
}
