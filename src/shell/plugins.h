// Shell plugins: the contract, and the URL-opening and notification plugins the program registers.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include "access.h"
#include "app_context.h"
#include "responder.h"

namespace brevlo::shell {

// A plugin serves the commands the router lets through for its name, and may add a page script.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called once while the application is built, before the window exists.
    virtual void setup(const AppContext&) {}
    // Script added to the page after the bridge script; it extends `hostBridge` when that exists.
    virtual QString page_script() const { return {}; }
    // A granted command of this plugin (the router has checked the grant and that it is served).
    virtual void handle(const RouteDecision& route, const CommandPayload& payload, ResponderPtr responder) = 0;
};

// Hands https and mailto addresses (as the grant's scope allows) to xdg-open, without a shell.
std::unique_ptr<Plugin> make_opener_plugin();

// Desktop notifications over the freedesktop Notify interface on the session bus, sent asynchronously;
// the context's product name and identifier name the program to the notification server.
std::unique_ptr<Plugin> make_notification_plugin();

// Escapes '&', '<' and '>' so a server that parses body markup shows the text as written.
QString escape_body_markup(const QString& text);

}  // namespace brevlo::shell
