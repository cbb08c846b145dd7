// The URL-opening and notification plugins: native halves and their page scripts.
#include "plugins.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include "args.h"

namespace brevlo::shell {
namespace {

// Catches link clicks that ask for a new window (or Ctrl/Shift clicks) and hands them to the opener.
const char kOpenerScript[] = R"JS((function () {
  'use strict';
  const bridge = window.hostBridge;
  if (!bridge || window.__brevloOpener) return;
  Object.defineProperty(window, '__brevloOpener', { value: true });
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const start = e.target instanceof Element ? e.target : null;
    const link = start && start.closest('a[href]');
    if (!link) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (_) { return; }
    if (!SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    bridge.invoke('plugin:opener|open_url', { url: link.href }).catch(() => {});
  });
})();
)JS";

// Stands in for the page's Notification object: always permitted; shows through the plugin.
const char kNotificationScript[] = R"JS((function () {
  'use strict';
  const bridge = window.hostBridge;
  if (!bridge || bridge.showNotification) return;
  const invoke = bridge.invoke;
  const notify = (title, body) =>
    invoke('plugin:notification|notify', { options: { title: String(title ?? ''), body: String(body ?? '') } });
  class HostNotification extends EventTarget {
    constructor(title, options) {
      super();
      this.title = String(title ?? '');
      this.body = options && options.body != null ? String(options.body) : '';
      notify(this.title, this.body).catch(() => {});
    }
    close() {}
    static get permission() { return 'granted'; }
    static requestPermission(callback) {
      const answer = invoke('plugin:notification|request_permission');
      if (typeof callback === 'function') answer.then(callback, () => {});
      return answer;
    }
  }
  Object.defineProperty(window, 'Notification', { value: HostNotification, writable: true, configurable: true });
  bridge.notificationAllowed = () =>
    window.Notification.permission === 'default'
      ? invoke('plugin:notification|is_permission_granted')
      : Promise.resolve(window.Notification.permission === 'granted');
  bridge.requestPermission = () => window.Notification.requestPermission();
  bridge.showNotification = (options, body) => {
    if (options !== null && typeof options === 'object') return notify(options.title, options.body);
    return notify(options, body);
  };
})();
)JS";

class OpenerPlugin final : public Plugin {
public:
    std::string name() const override { return "opener"; }
    QString page_script() const override { return QString::fromUtf8(kOpenerScript); }

    // Only open_url is served; the other two opener commands in the access table are refused
    // earlier by the router or here as not implemented. route.command is the part after '|', so
    // "plugin:opener|open_url" arrives as "open_url".
    void handle(const RouteDecision& route, const CommandPayload& payload, ResponderPtr responder) override {
        if (route.command != "open_url")
            return responder->reject("Command plugin:opener|" + route.command + " not implemented");
        const ArgReader args("open_url", payload);
        const auto url = args.text("url");
        // When the reader yields no text for "url", its own error text becomes the rejection, so
        // nothing is started.
        if (!url) return responder->reject(url.error);
        if (auto refusal = open_url_refusal(route.scope, *url)) return responder->reject(*refusal);
        // The address is xdg-open's only argument: no shell ever sees it.
        if (!QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(*url)}))
            return responder->reject("failed to start xdg-open");
        // The page's promise resolves with null once xdg-open has started, not once a handler has
        // actually opened the address.
        responder->resolve_json("null");
    }
};

// Permission queries are answered "granted" here without asking any server. notify resolves at
// once, while the bus work follows in two asynchronous calls (GetCapabilities, then Notify). setup
// must run before the first notify, or the app name and desktop entry go out empty.
class NotificationPlugin final : public Plugin {
public:
    std::string name() const override { return "notification"; }
    void setup(const AppContext& context) override {
        app_name_ = QString::fromStdString(context.product_name);
        desktop_entry_ = QString::fromStdString(context.identifier);
    }
    QString page_script() const override { return QString::fromUtf8(kNotificationScript); }

    void handle(const RouteDecision& route, const CommandPayload& payload, ResponderPtr responder) override {
        const std::string& command = route.command;
        // These answers match the page script's static permission of 'granted', so both sides
        // agree that notifications are always allowed.
        if (command == "is_permission_granted") return responder->resolve_json("true");
        if (command == "request_permission") return responder->resolve_json("\"granted\"");
        // Each call returns the next number, 1, 2, 3…; the counter only grows, and this class
        // keeps nothing else about the listener.
        if (command == "register_listener") return responder->resolve_json(std::to_string(++listeners_));
        if (command == "notify") return notify(payload, std::move(responder));
        responder->reject("Command plugin:notification|" + command + " not implemented");
    }

private:
    // This accepts the page script's shape {options:{title, body}} as well as a flat {title,
    // body}. A missing or non-string field becomes an empty text, so {options:{title:"Hi",
    // body:5}} sends title "Hi" with an empty body. The page learns nothing about whether the
    // notification was shown.
    void notify(const CommandPayload& payload, ResponderPtr responder) {
        const ArgReader args("notify", payload);
        const auto& all = args.object();
        const auto& options = all.contains("options") && all["options"].is_object() ? all["options"] : all;
        auto text_of = [&](const char* key) {
            auto it = options.find(key);
            return it != options.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
        };
        send(text_of("title"), text_of("body"));
        responder->resolve_json("null");
    }

    // Asks the server's capabilities first: a body-markup server gets the body escaped.
    void send(QString title, QString body) {
        auto bus = QDBusConnection::sessionBus();
        // Without a session bus the notification is dropped silently; the page has already been
        // sent null.
        if (!bus.isConnected()) return;
        auto caps = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
        // The watcher has no parent and frees itself through deleteLater once finished. The
        // handler captures this, so the plugin must outlive the pending reply.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(caps), nullptr);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [this, title = std::move(title), body = std::move(body)](QDBusPendingCallWatcher* w) {
                             w->deleteLater();
                             QDBusPendingReply<QStringList> reply = *w;
                             // Without an answer, assume markup: an escaped body is still readable.
                             const bool markup = reply.isError() || reply.value().contains("body-markup");
                             post(title, markup ? escape_body_markup(body) : body);
                         });
    }

    void post(const QString& title, const QString& body) {
        auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), desktop_entry_);
        // Arguments follow the freedesktop Notify order: app name, replaces-id 0 (a new
        // notification), no icon, summary, body, no actions, hints, and expire timeout -1 (the
        // server's default).
        call << app_name_ << 0u << QString() << title << body << QStringList() << hints << -1;
        QDBusConnection::sessionBus().asyncCall(call);  // best effort: the outcome is not awaited
    }

    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
    QString app_name_;
    QString desktop_entry_;
    // Next value handed out by register_listener; starts at 0, so the first listener gets 1.
    unsigned listeners_ = 0;
};

}  // namespace

// Only these three characters are rewritten; quotes and everything else pass through. For example,
// "Tom & Jerry <3" becomes "Tom &amp; Jerry &lt;3". The reserve is only a lower bound, since each
// escape grows the text.
QString escape_body_markup(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'&') out += QStringLiteral("&amp;");
        else if (c == u'<') out += QStringLiteral("&lt;");
        else if (c == u'>') out += QStringLiteral("&gt;");
        else out += c;
    }
    return out;
}

// Each call makes a new plugin, owned by the caller.
std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

std::unique_ptr<Plugin> make_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace brevlo::shell
