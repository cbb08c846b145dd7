// The shell's builder and application: plugins, start-up hook and command handler in; one window out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_context.h"
#include "bridge.h"
#include "plugins.h"

class QApplication;

namespace brevlo::shell {

// Runs once while the window is set up; a text is a failure ("Failed to setup app: {text}").
using SetupHook = std::function<std::optional<std::string>()>;

class App;

class Builder {
public:
    // Draws the per-start bridge key.
    Builder();

    // A plugin of a name already present replaces the earlier one. The names of the shell's own core
    // (app, event, image, menu, path, resources, tray, webview, window) are refused: false.
    bool plugin(std::unique_ptr<Plugin> plugin);
    void setup(SetupHook hook) { hook_ = std::move(hook); }
    void invoke_handler(CommandHandler handler) { handler_ = std::move(handler); }

    // Creates the application object (argv[0] only) and the shell's state, and sets up the plugins.
    // Fails with a description.
    std::unique_ptr<App> build(AppContext context, const char* argv0, std::string* error);

    const QString& key() const { return key_; }

private:
    QString key_;
    PluginMap plugins_;
    SetupHook hook_;
    CommandHandler handler_;
    std::string refused_;
};

class App {
public:
    ~App();
    // Creates the window "main" with its web view, runs the start-up hook and the event loop. Does not
    // return: when the last window closes, the page and then the profile are deleted and the process
    // exits with status 0 without running destructors (relay tasks may still be detached); within 5
    // seconds of that closing even when the teardown does not end.
    [[noreturn]] void run();

private:
    friend class Builder;
    App() = default;

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace brevlo::shell
