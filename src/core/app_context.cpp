// Building the application context from compiled-in constants, on a thread with a large stack.
#include "app_context.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "fatal.h"
#include "icon_rules.h"

namespace brevlo {

// Generated from config/ (identity, window, policy) into the library `brevlo_access_table`.
std::string_view compiled_context_json();

namespace {

// Accepts one to nine decimal digits with no leading zero, so "0" passes and "07" does not; nine
// digits keep the value below 10^9, so the unsigned result cannot overflow. On a non-digit it
// returns false with out already holding the digits read so far.
bool parse_number(std::string_view text, unsigned& out) {
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return false;
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + unsigned(c - '0');
    }
    return true;
}

// Every key is read with at(), so a missing key or a value of the wrong JSON type throws;
// build_context's try block turns that into a fatal error, and no WindowSettings default survives.
WindowSettings window_from(const json_value& w) {
    WindowSettings s;
    s.label = w.at("label").get<std::string>();
    s.url = w.at("url").get<std::string>();
    s.title = w.at("title").get<std::string>();
    s.width = w.at("width").get<double>();
    s.height = w.at("height").get<double>();
    s.min_width = w.at("min_width").get<double>();
    s.min_height = w.at("min_height").get<double>();
    const auto flag = [&](const char* key, bool& out) { out = w.at(key).get<bool>(); };
    flag("center", s.center);
    flag("create", s.create);
    flag("visible", s.visible);
    flag("focus", s.focus);
    flag("focusable", s.focusable);
    flag("resizable", s.resizable);
    flag("maximizable", s.maximizable);
    flag("minimizable", s.minimizable);
    flag("closable", s.closable);
    flag("decorations", s.decorations);
    flag("shadow", s.shadow);
    flag("fullscreen", s.fullscreen);
    flag("maximized", s.maximized);
    flag("transparent", s.transparent);
    flag("always_on_top", s.always_on_top);
    flag("always_on_bottom", s.always_on_bottom);
    flag("visible_on_all_workspaces", s.visible_on_all_workspaces);
    flag("skip_taskbar", s.skip_taskbar);
    flag("content_protected", s.content_protected);
    flag("incognito", s.incognito);
    flag("zoom_hotkeys", s.zoom_hotkeys);
    flag("browser_extensions", s.browser_extensions);
    flag("drag_drop_enabled", s.drag_drop_enabled);
    flag("autoplay_without_gesture", s.autoplay_without_gesture);
    return s;
}

}  // namespace

// The build part goes first, after the first '+', and then the pre-release, after the first '-' of
// what is left. So "1.2.3-rc.1+b.5" gives build "b.5", pre-release "rc.1" and core "1.2.3", and a
// '-' inside the build is never seen. An empty part after either sign rejects the text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (v.build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (v.pre_release.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

// An empty list gives nothing rather than an empty vector. One icon whose header does not report a
// square of its stated size rejects them all. The kept entries copy only the spans, which still
// point at the embedded bytes.
std::optional<std::vector<IconPng>> load_window_icon(std::span<const IconPng> pngs) {
    if (pngs.empty()) return std::nullopt;
    std::vector<IconPng> out;
    for (const auto& icon : pngs) {
        const auto size = png_size(icon.png);
        if (!size || size->width != icon.size || size->height != icon.size) return std::nullopt;
        out.push_back(icon);
    }
    return out;
}

AppContext build_context(const AssetTable& assets) {
    AppContext context;
    json_value config;
    // Parsing and every lookup, window_from's included, share one try, so a malformed or
    // incomplete compiled text ends in fatal with the library's message.
    try {
        config = json_value::parse(compiled_context_json());
        const auto& identity = config.at("identity");
        context.product_name = identity.at("product_name").get<std::string>();
        context.version = identity.at("version").get<std::string>();
        context.identifier = identity.at("identifier").get<std::string>();
        context.authors = identity.at("authors").get<std::string>();
        context.description = identity.at("description").get<std::string>();
        context.main_binary_name = identity.at("main_binary_name").get<std::string>();
        context.global_api = identity.at("global_api").get<bool>();
        context.window = window_from(config.at("window"));
        context.security.csp = config.at("policy").get<std::string>();
    } catch (const std::exception& e) {
        fatal(std::string("the compiled context does not parse: ") + e.what());
    }
    const auto semver = parse_semantic_version(context.version);
    if (!semver) fatal("the compiled version does not parse: " + context.version);
    context.semver = *semver;

    std::string error;
    // The capability text reports failure through the error string rather than by throwing, and an
    // absent result is fatal with that text.
    auto capability = capability_from_json(compiled_capability_json(), &error);
    if (!capability) fatal(error);
    // Every grant must name the one window there is.
    for (const auto& [name, grant] : capability->allowed)
        for (const auto& pattern : grant.windows)
            if (pattern != context.window.label) fatal("grant of " + name + " names an unknown window " + pattern);
    context.capability = std::move(*capability);

    // Only the address is kept, so the caller's asset table must outlive the context.
    context.assets = &assets;
    // Unlike the checks above, a bad icon is not fatal: it just leaves window_icon empty.
    context.window_icon = load_window_icon(embedded_icon_pngs());
    return context;
}

void run_on_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& job,
                   SourceLocation where) {
    // Start lives on the calling thread's stack, and the child reads it through a pointer. That
    // holds because pthread_join below waits for the child before this frame ends.
    struct Start {
        const char* name;
        const std::function<void()>* job;
    } start{name, &job};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    // If setting the stack size failed, rc already carries that error, pthread_create is skipped
    // and the attribute is still destroyed.
    if (rc == 0)
        rc = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                const auto* s = static_cast<Start*>(arg);
                pthread_setname_np(pthread_self(), s->name);
                // An exception must not leave the thread function, so each one, known or not, is
                // routed to fatal instead.
                try {
                    (*s->job)();
                } catch (const std::exception& e) {
                    fatal(e.what());
                } catch (...) {
                    fatal("unknown exception");
                }
                return nullptr;
            },
            &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc), where);
    pthread_join(thread, nullptr);
}

AppContext build_context_on_thread(const AssetTable& assets) {
    std::optional<AppContext> context;
    // The job fills context on the other thread. It is read here only after run_on_thread has
    // joined that thread.
    run_on_thread(kContextThreadName, kContextStackBytes, [&] { context.emplace(build_context(assets)); });
    return std::move(*context);
}

// Both helpers prefix the cause and forward the caller's location, so the report names the failing
// call site rather than this file.
void fail_running(std::string_view cause, SourceLocation where) {
    fatal("error while running Brevlo: " + std::string(cause), where);
}

void fail_setup(std::string_view cause, SourceLocation where) {
    fatal("Failed to setup app: " + std::string(cause), where);
}

}  // namespace brevlo
