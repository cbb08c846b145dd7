// The script bridge: JSON text messages between the page's `hostBridge` and the native side over a
// QWebChannel, routed through the window capability to the shell, its plugins or the command table.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app_context.h"
#include "plugins.h"
#include "responder.h"

#include <QWebEnginePage>

namespace brevlo::shell {

class IpcStore;

// The program's command handler: true when it took the invocation over.
using CommandHandler = std::function<bool(std::string_view name, CommandPayload payload, ResponderPtr responder)>;
using PluginMap = std::map<std::string, std::unique_ptr<Plugin>>;

// The bridge script put into the page: `hostBridge`, holding the per-start key where page script cannot
// reach it.
QString bridge_script(const QString& key);

// 16 bytes from the system's random source, as 20 characters of Z85.
QString new_bridge_key();

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(const AppContext& context, const PluginMap& plugins, CommandHandler handler, QString key,
           IpcStore* ipc, QObject* parent = nullptr);

    void attach(QWebEnginePage* page, QWidget* window) {
        page_ = page;
        window_ = window;
    }

    // The main frame goes to a new document: the next announcement ("hello") names the document whose
    // answers are delivered. Until then, and after it, announcements are ignored.
    void expect_hello() { hello_due_ = true; }

    // Runs on the main thread: sends one answer unless its document has been replaced since.
    void deliver(const std::string& doc, const std::string& id_json, const std::string& outcome_json);
    void deliver_bytes(const std::string& doc, const std::string& id_json, QByteArray bytes);

public Q_SLOTS:
    // One message from the page (JSON text). Messages without the key, or while the main frame is
    // off the page origin, are dropped unanswered.
    void post(const QString& message);

Q_SIGNALS:
    void reply(const QString& message);
    // A new document announced itself: the renderer runs the page's scripts.
    void announced();

private:
    void route(const std::string& name, CommandPayload payload, ResponderPtr responder);
    void serve_shell(const RouteDecision& route, ResponderPtr responder);

    const AppContext& context_;
    const PluginMap& plugins_;
    CommandHandler handler_;
    std::string key_;
    IpcStore* ipc_;
    QPointer<QWebEnginePage> page_;
    QPointer<QWidget> window_;
    std::string current_doc_;  // the document whose answers are delivered
    bool hello_due_ = false;
};

}  // namespace brevlo::shell
