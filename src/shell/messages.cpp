// Message filter for the toolkit's output: routine chatter dropped, trouble passed on.
#include "messages.h"

#include <QString>
#include <QtGlobal>

#include <array>

namespace brevlo::shell {
namespace {

QtMessageHandler g_next = nullptr;
bool g_quiet = true;  // false when the user's own logging rules decide
thread_local int t_expected_warnings = 0;

// Printed on every start: the window system without OpenGL (the program draws in software on
// purpose) and the web engine choosing its software path.
constexpr std::array<const char*, 2> kRoutineWarnings = {
    "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are enabled",
    "No suitable graphics backend found",
};

bool dropped(QtMsgType type, const QString& message) {
    if (type == QtWarningMsg && t_expected_warnings > 0) return true;
    if (!g_quiet) return false;
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            return true;
        case QtWarningMsg:
            for (const char* text : kRoutineWarnings)
                if (message.trimmed() == QLatin1String(text)) return true;
            return false;
        default:
            return false;
    }
}

void filter(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (dropped(type, message)) return;
    if (g_next) g_next(type, context, message);
}

}  // namespace

void install_message_filter() {
    g_quiet = !qEnvironmentVariableIsSet("QT_LOGGING_RULES") && !qEnvironmentVariableIsSet("QT_LOGGING_CONF");
    g_next = qInstallMessageHandler(filter);
}

ExpectedWarnings::ExpectedWarnings() { ++t_expected_warnings; }
ExpectedWarnings::~ExpectedWarnings() { --t_expected_warnings; }

}  // namespace brevlo::shell
