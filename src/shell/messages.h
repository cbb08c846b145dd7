// The toolkit's messages on stderr: what every start prints is kept off it.
#pragma once

namespace brevlo::shell {

// Unless the user set QT_LOGGING_RULES or QT_LOGGING_CONF (then their rules decide), drops debug and
// info messages (the web engine's context dump among them) and the warnings every start without OpenGL
// prints. Other warnings, critical and fatal messages reach the handler that was installed before.
// Call before the application object exists.
void install_message_filter();

// While one lives, warnings raised on the constructing thread are dropped, whatever the rules: for a
// step of the program's own whose warnings are expected and say nothing wrong.
class ExpectedWarnings {
public:
    ExpectedWarnings();
    ~ExpectedWarnings();
    ExpectedWarnings(const ExpectedWarnings&) = delete;
    ExpectedWarnings& operator=(const ExpectedWarnings&) = delete;
};

}  // namespace brevlo::shell
