// Builds the application from the context and runs it: profile, page, bridge, window, event loop.
#include "builder.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QStandardPaths>
#include <QStyleHints>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "engine_flags.h"
#include "messages.h"
#include "scheme.h"
#include "window.h"

namespace brevlo::shell {
namespace {

constexpr std::array<std::string_view, 9> kCoreNames = {"app",  "event", "image",   "menu",  "path",
                                                         "resources", "tray", "webview", "window"};

// QApplication keeps references to these for its whole life.
int g_argc = 1;
char* g_argv[2] = {nullptr, nullptr};

QIcon window_icon(const AppContext& context) {
    if (!context.window_icon) return {};
    QIcon icon;
    for (const IconPng& png : *context.window_icon) {
        QPixmap pixmap;
        if (!pixmap.loadFromData(png.png.data(), static_cast<uint>(png.png.size()), "PNG")) return {};
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The profile at its own folders from the start: $XDG_DATA_HOME/{id} and $XDG_CACHE_HOME/{id}. A named
// profile first opens its preferences at the toolkit's default place ({data}/{organisation}/
// {application}/QtWebEngine/{id}) before the paths can be set, and would leave a folder there. While
// the profile is made, the organisation name is longer than any file name, so that place cannot be
// created (the engine says so in a warning, expected here) and those first preferences stay in memory.
QWebEngineProfile* make_profile(const QString& id) {
    const QString organisation = QCoreApplication::organizationName();
    QWebEngineProfile* profile = nullptr;
    {
        ExpectedWarnings expected;
        QCoreApplication::setOrganizationName(QString(NAME_MAX + 1, u'_'));
        profile = new QWebEngineProfile(id);
        QCoreApplication::setOrganizationName(organisation);
    }
    profile->setCachePath(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)).filePath(id));
    profile->setPersistentStoragePath(
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(id));
    return profile;
}

// How long the teardown after the last window may take before the process leaves without it.
constexpr std::chrono::seconds kTeardownLimit{5};

// Leaving must not wait on the engine's teardown: if that has not ended the process in time (a busy
// machine, a step that blocks), the process leaves with status 0 all the same.
void leave_within(std::chrono::seconds limit) {
    static std::once_flag started;
    std::call_once(started, [limit] {
        std::thread([limit] {
            std::this_thread::sleep_for(limit);
            std::fflush(nullptr);
            _exit(0);
        }).detach();
    });
}

QWebEngineScript page_script(const QString& name, const QString& source) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace

struct App::State {
    AppContext context;
    PluginMap plugins;
    SetupHook hook;
    CommandHandler handler;
    QString key;
    std::unique_ptr<QApplication> app;
};

Builder::Builder() : key_(new_bridge_key()) {}

bool Builder::plugin(std::unique_ptr<Plugin> plugin) {
    const std::string name = plugin->name();
    for (auto core : kCoreNames) {
        if (name == core) {
            refused_ = "plugin name " + name + " is reserved by the shell";
            return false;
        }
    }
    plugins_[name] = std::move(plugin);
    return true;
}

std::unique_ptr<App> Builder::build(AppContext context, const char* argv0, std::string* error) {
    if (!refused_.empty()) {
        *error = refused_;
        return nullptr;
    }
    register_page_scheme();
    g_argv[0] = const_cast<char*>(argv0 ? argv0 : "brevlo");
    // The engine reads its switches once, when the first profile is made.
    qputenv(kEngineFlagsVariable, QByteArray::fromStdString(with_engine_feature(
                                      qgetenv(kEngineFlagsVariable).toStdString(), kAudioProcessingInAudioService)));
    auto state = std::make_unique<App::State>();
    state->app = std::make_unique<QApplication>(g_argc, g_argv);
    // A steady text caret: a blinking one repaints the window twice a second for as long as the dial
    // field holds the focus, which is most of an agent's day.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    QCoreApplication::setApplicationName(QString::fromStdString(context.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(context.version));
    QGuiApplication::setDesktopFileName(QString::fromStdString(context.identifier));
    QGuiApplication::setWindowIcon(window_icon(context));
    context.toolkit_version = qWebEngineVersion();
    for (auto& [name, plugin] : plugins_) plugin->setup(context);

    state->context = std::move(context);
    state->plugins = std::move(plugins_);
    state->hook = std::move(hook_);
    state->handler = std::move(handler_);
    state->key = key_;
    std::unique_ptr<App> app(new App());
    app->state_ = std::move(state);
    return app;
}

App::~App() = default;

void App::run() {
    State& s = *state_;
    const AppContext& ctx = s.context;

    // Chromium refuses to run its sandbox as root; say so instead of failing inside the engine.
    if (geteuid() == 0 && qEnvironmentVariable("QTWEBENGINE_DISABLE_SANDBOX") != QLatin1String("1"))
        fail_setup("the web view's sandbox cannot run as root; set QTWEBENGINE_DISABLE_SANDBOX=1");

    auto* profile = make_profile(QString::fromStdString(ctx.identifier));
    // The byte store and the bridge are never deleted: relay tasks may still answer while the process
    // leaves, and their answers must find live objects (see the end of run()).
    auto* ipc = new IpcStore();
    profile->installUrlSchemeHandler(kScheme, new SchemeHandler(*ctx.assets, ipc, profile));
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });

    const QUrl home(QString::fromUtf8(kOrigin) + QString::fromStdString(ctx.window.url));
    auto* page = new WebPage(profile, home);
    page->scripts().insert(page_script(QStringLiteral("pinch-guard"), pinch_guard_script()));
    QApplication::instance()->installEventFilter(new ZoomGuard(page));
    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, !ctx.window.autoplay_without_gesture);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);

    auto* bridge = new Bridge(ctx, s.plugins, s.handler, s.key, ipc);
    if (ctx.global_api) {
        auto* channel = new QWebChannel(page);
        channel->registerObject(QStringLiteral("host"), bridge);
        page->setWebChannel(channel, QWebEngineScript::MainWorld);
        page->scripts().insert(page_script(QStringLiteral("bridge"), bridge_script(s.key)));
        for (auto& [name, plugin] : s.plugins) {
            const QString source = plugin->page_script();
            if (!source.isEmpty()) page->scripts().insert(page_script(QString::fromStdString(name), source));
        }
    }

    auto* window = new QWidget();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new WebView(window);
    view->setPage(page);
    layout->addWidget(view);
    apply_window_settings(window, ctx.window);
    window->setWindowIcon(QGuiApplication::windowIcon());
    bridge->attach(page, window);
    QObject::connect(page, &WebPage::documentComing, bridge, &Bridge::expect_hello);

    // A renderer that dies before the first load means the web view cannot run at all; later, the
    // document is loaded again. The page's announcement on the bridge counts as loaded too: it comes
    // from the page's own script, while the load's end may still be on its way to this thread when a
    // renderer dies just after it.
    auto loaded = std::make_shared<bool>(false);
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [loaded](bool ok) { *loaded = *loaded || ok; });
    QObject::connect(bridge, &Bridge::announced, page, [loaded] { *loaded = true; });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                     [loaded, page](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                         if (!*loaded)
                             fail_setup("the web view's renderer ended before the page loaded (status " +
                                        std::to_string(static_cast<int>(status)) + ", exit code " +
                                        std::to_string(code) + ")");
                         page->triggerAction(QWebEnginePage::Reload);
                     });

    page->load(home);
    if (ctx.window.visible) window->show();
    if (ctx.window.focus) {
        window->raise();
        window->activateWindow();
    }
    if (s.hook) {
        if (auto failure = s.hook()) fail_setup(*failure);
    }

    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [] { leave_within(kTeardownLimit); });
    QApplication::exec();
    leave_within(kTeardownLimit);

    // Page before profile (the profile must outlive its pages), then leave at once: relay tasks run
    // detached and must not meet static destructors.
    delete window;
    delete page;
    delete profile;
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace brevlo::shell
