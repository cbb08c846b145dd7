// The program's entry: assembles the shell, builds the application context on its own thread, runs.
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

#include <string>

#include "app_context.h"
#include "assets.h"
#include "builder.h"
#include "command_table.h"
#include "messages.h"
#include "plugins.h"

#ifdef BREVLO_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http_client_testing.h"
#endif

namespace {

QtMessageHandler g_previous_handler = nullptr;

// While the application is built, a fatal message of the toolkit (no display, no platform plugin)
// becomes the program's own start-up failure.
void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) brevlo::fail_running(message.toStdString());
    if (g_previous_handler) g_previous_handler(type, context, message);
}

#ifdef BREVLO_TEST_HOOKS
// Test builds only: the relay trusts the roots in BREVLO_TEST_ROOTS (a PEM file) and connects as
// BREVLO_TEST_CONNECT_TO says ("HOST:PORT:ADDR:PORT", comma-separated).
void apply_test_hooks() {
    brevlo::ClientOptionsForTesting options;
    bool any = false;
    if (const char* roots = std::getenv("BREVLO_TEST_ROOTS")) {
        std::ifstream in(roots);
        std::stringstream pem;
        pem << in.rdbuf();
        options.roots_pem = pem.str();
        any = true;
    }
    if (const char* connect = std::getenv("BREVLO_TEST_CONNECT_TO")) {
        std::stringstream list(connect);
        for (std::string entry; std::getline(list, entry, ',');)
            if (!entry.empty()) options.connect_to.push_back(entry);
        any = true;
    }
    if (any) brevlo::set_client_options_for_testing(std::move(options));
}
#endif

}  // namespace

int main(int, char** argv) {
    using namespace brevlo;
#ifdef BREVLO_TEST_HOOKS
    apply_test_hooks();
#endif
    // The page draws itself in software anyway: the software scene graph and no GLX integration keep the
    // software GL stack (Mesa with LLVM, some 40 MB) out of the process.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    shell::install_message_filter();  // stderr stays quiet unless something is wrong
    const bool own_gl_setting = !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    if (own_gl_setting) qputenv("QT_XCB_GL_INTEGRATION", "none");

    shell::Builder builder;                                    // 1: draws the per-start bridge key
    builder.plugin(shell::make_opener_plugin());               // 2
    builder.plugin(shell::make_notification_plugin());         // 3
    builder.setup([] { return std::optional<std::string>(); });  // 4: nothing to do
    builder.invoke_handler(&dispatch_command);                 // 5

    AppContext context = build_context_on_thread(embedded_assets());  // 6

    g_previous_handler = qInstallMessageHandler(startup_message_handler);  // 7
    std::string error;
    auto app = builder.build(std::move(context), argv[0], &error);
    if (!app) fail_running(error);
    qInstallMessageHandler(g_previous_handler);
    // Read while the application object was made; programs we start (xdg-open) must not inherit it.
    if (own_gl_setting) qunsetenv("QT_XCB_GL_INTEGRATION");

    app->run();  // 8: never returns
}
