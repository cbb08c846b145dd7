// Script bridge: message intake, key and origin checks, routing, and answers posted to the main thread.
#include "bridge.h"

#include <QFile>
#include <QRandomGenerator>
#include <QWebEnginePage>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "access.h"
#include "args.h"
#include "scheme.h"
#include "z85.h"

namespace brevlo::shell {
namespace {

using ojson = nlohmann::ordered_json;

std::string json_string(std::string_view text) {
    return ojson(std::string(text)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Answers through the bridge exactly once, from any thread; the answer is always posted to the main
// thread's queue, never delivered inside the caller.
class PageResponder final : public Responder {
public:
    PageResponder(Bridge* bridge, std::string doc, std::string id_json)
        : bridge_(bridge), doc_(std::move(doc)), id_json_(std::move(id_json)) {}

    void resolve_json(std::string json_text) override {
        post_outcome("\"ok\":true,\"value\":" + (json_text.empty() ? std::string("null") : json_text));
    }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        if (answered_.exchange(true)) return;
        QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        QMetaObject::invokeMethod(
            bridge_, [b = bridge_, doc = doc_, id = id_json_, data = std::move(data)]() mutable {
                b->deliver_bytes(doc, id, std::move(data));
            },
            Qt::QueuedConnection);
    }
    void reject(std::string message) override { post_outcome("\"ok\":false,\"error\":" + json_string(message)); }

private:
    void post_outcome(std::string outcome) {
        if (answered_.exchange(true)) return;
        QMetaObject::invokeMethod(
            bridge_, [b = bridge_, doc = doc_, id = id_json_, outcome = std::move(outcome)] { b->deliver(doc, id, outcome); },
            Qt::QueuedConnection);
    }

    Bridge* bridge_;  // lives until the process ends
    std::string doc_;
    std::string id_json_;
    std::atomic<bool> answered_{false};
};

// The page half. Module scripts run after this; the channel opens asynchronously, so calls made
// before it is ready wait in a queue. Answers for another document are ignored.
const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.hostBridge || location.origin !== 'brevlo://localhost') return;
  const KEY = %KEY%;
  const DOC = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
%QWEBCHANNEL%
  const pending = new Map();
  const queue = [];
  let host = null;
  let nextId = 1;
  const send = (message) => { const text = JSON.stringify(message); if (host) host.post(text); else queue.push(text); };
  const readBytes = (path) => new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', path);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => (xhr.status === 200 ? resolve(xhr.response) : reject('ipc read failed'));
    xhr.onerror = () => reject('ipc read failed');
    xhr.send();
  });
  const onReply = (text) => {
    let m;
    try { m = JSON.parse(text); } catch (_) { return; }
    if (!m || m.doc !== DOC) return;
    const waiter = pending.get(m.id);
    if (!waiter) return;
    pending.delete(m.id);
    if (m.ok === false) waiter.reject(m.error);
    else if (typeof m.bytes === 'string') readBytes(m.bytes).then(waiter.resolve, waiter.reject);
    else waiter.resolve(m.value);
  };
  const toBase64 = (data) => {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    const message = { key: KEY, doc: DOC, id, cmd: String(command) };
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = toBase64(args);
      else message.args = JSON.stringify(args === undefined ? {} : args);
    } catch (e) { reject(String(e && e.message || e)); return; }
    pending.set(id, { resolve, reject });
    send(message);
  });
  new QWebChannel(qt.webChannelTransport, (channel) => {
    host = channel.objects.host;
    host.reply.connect(onReply);
    host.post(JSON.stringify({ key: KEY, doc: DOC, hello: true }));
    for (const text of queue.splice(0)) host.post(text);
  });
  const plugin = (name) => (command) => (args) => invoke('plugin:' + name + '|' + command, args);
  const win = plugin('window');
  const bridge = {
    invoke,
    onPluginEvent: (pluginName, event, handler) =>
      invoke('plugin:' + pluginName + '|register_listener', { event: String(event) }).then((id) => ({ id, handler })),
    currentWindow: () => ({ label: 'main', unminimize: () => win('unminimize')({}), show: () => win('show')({}), setFocus: () => win('set_focus')({}) }),
    appVersion: () => plugin('app')('version')({}),
  };
  Object.defineProperty(window, 'hostBridge', { value: bridge, enumerable: true });
})();
)JS";

}  // namespace

QString new_bridge_key() {
    std::uint32_t words[4];
    QRandomGenerator::system()->fillRange(words);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
    return QString::fromStdString(*z85_encode({bytes, sizeof words}));
}

QString bridge_script(const QString& key) {
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString channel_js;
    if (channel.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(channel.readAll());
    QString script = QString::fromUtf8(kBridgeScript);
    script.replace(QStringLiteral("%KEY%"), QString::fromStdString(json_string(key.toStdString())));
    script.replace(QStringLiteral("%QWEBCHANNEL%"), channel_js);
    return script;
}

Bridge::Bridge(const AppContext& context, const PluginMap& plugins, CommandHandler handler, QString key,
               IpcStore* ipc, QObject* parent)
    : QObject(parent), context_(context), plugins_(plugins), handler_(std::move(handler)), key_(key.toStdString()),
      ipc_(ipc) {}

void Bridge::post(const QString& message) {
    if (!page_ || !is_page_origin(page_->url())) return;
    const QByteArray utf8 = message.toUtf8();
    const ojson m = ojson::parse(repair_lone_surrogates({utf8.constData(), static_cast<size_t>(utf8.size())}), nullptr,
                                 /*allow_exceptions=*/false);
    if (!m.is_object()) return;
    auto text_field = [&](const char* name) -> std::string {
        auto it = m.find(name);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!bridge_key_matches(text_field("key"), key_)) return;
    const std::string doc = text_field("doc");
    if (doc.empty()) return;
    if (m.contains("hello")) {
        current_doc_ = doc;  // a new document: answers still owed to the one before are dropped
        return;
    }
    auto id = m.find("id");
    auto cmd = m.find("cmd");
    if (id == m.end() || !id->is_number() || cmd == m.end() || !cmd->is_string()) return;

    CommandPayload payload = CommandPayload::json("{}");
    if (auto bytes = m.find("bytes"); bytes != m.end() && bytes->is_string()) {
        payload = CommandPayload::bytes(QByteArray::fromBase64(QByteArray::fromStdString(bytes->get<std::string>())).toStdString());
    } else if (auto args = m.find("args"); args != m.end() && args->is_string()) {
        payload = CommandPayload::json(args->get<std::string>());
    }
    auto responder = std::make_shared<PageResponder>(this, doc, id->dump());
    route(cmd->get<std::string>(), std::move(payload), std::move(responder));
}

void Bridge::route(const std::string& name, CommandPayload payload, ResponderPtr responder) {
    const bool local = page_ && is_page_origin(page_->url());
    const RouteDecision decision = route_command(context_.capability, name, context_.window.label, local);
    switch (decision.route) {
        case Route::application: {
            ResponderPtr keep = responder;
            if (!handler_ || !handler_(name, std::move(payload), std::move(responder)))
                keep->reject(command_not_found(name));
            return;
        }
        case Route::plugin_not_found:
        case Route::not_allowed:
        case Route::not_implemented:
            return responder->reject(decision.error);
        case Route::served:
            break;
    }
    if (auto it = plugins_.find(decision.plugin); it != plugins_.end())
        return it->second->handle(decision, payload, std::move(responder));
    if (decision.plugin == "app" || decision.plugin == "window") return serve_shell(decision, std::move(responder));
    responder->reject("plugin " + decision.plugin + " not found");
}

// The shell's own served commands of `app` and `window`.
void Bridge::serve_shell(const RouteDecision& route, ResponderPtr responder) {
    const std::string& c = route.command;
    if (route.plugin == "app") {
        if (c == "version") return responder->resolve_json(json_string(context_.version));
        if (c == "name") return responder->resolve_json(json_string(context_.product_name));
        if (c == "identifier") return responder->resolve_json(json_string(context_.identifier));
        if (c == "toolkit_version") return responder->resolve_json(json_string(qWebEngineVersion()));
    } else if (route.plugin == "window" && window_) {
        if (c == "unminimize") window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        else if (c == "show") window_->show();
        else if (c == "set_focus") {
            window_->raise();
            window_->activateWindow();
        } else
            return responder->reject("Command plugin:window|" + c + " not implemented");
        return responder->resolve_json("null");
    }
    responder->reject("Command plugin:" + route.plugin + "|" + c + " not implemented");
}

void Bridge::deliver(const std::string& doc, const std::string& id_json, const std::string& outcome_json) {
    if (!page_ || doc != current_doc_) return;
    const std::string text = "{\"doc\":" + json_string(doc) + ",\"id\":" + id_json + "," + outcome_json + "}";
    Q_EMIT reply(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void Bridge::deliver_bytes(const std::string& doc, const std::string& id_json, QByteArray bytes) {
    if (!page_ || doc != current_doc_) return;
    const QString path = ipc_->put(std::move(bytes));
    deliver(doc, id_json, "\"ok\":true,\"bytes\":" + json_string(path.toStdString()));
}

}  // namespace brevlo::shell
