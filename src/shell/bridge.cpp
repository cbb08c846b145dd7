// Script bridge: message intake, key and origin checks, routing, and answers posted to the main thread.
#include "bridge.h"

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

// Dumps the text as a quoted JSON string literal with non-ASCII left as UTF-8. Invalid UTF-8 is
// replaced instead of throwing, so answers, errors and the key substituted into the script always
// come out as well-formed literals.
std::string json_string(std::string_view text) {
    return ojson(std::string(text)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Answers through the bridge exactly once, from any thread; the answer is always posted to the main
// thread's queue, never delivered inside the caller.
class PageResponder final : public Responder {
public:
    // Holds copies of the document and the request id's JSON text, so an answer still addresses
    // its request after the invocation's own objects are gone.
    PageResponder(Bridge* bridge, std::string doc, std::string id_json)
        : bridge_(bridge), doc_(std::move(doc)), id_json_(std::move(id_json)) {}

    // An empty result is sent as null. Any other text is inserted unchanged as the value, so
    // callers pass finished JSON.
    void resolve_json(std::string json_text) override {
        post_outcome("\"ok\":true,\"value\":" + (json_text.empty() ? std::string("null") : json_text));
    }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        // The first call to resolve_json, resolve_bytes or reject sets the flag; every later call
        // returns here without posting.
        if (answered_.exchange(true)) return;
        QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        // Queued to the bridge's thread. The lambda captures its own copies, so delivery does not
        // depend on this responder still existing.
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
    // Atomic, because answers may come from several threads at once and exactly one of them may
    // win.
    std::atomic<bool> answered_{false};
};

// The page half. Everything that carries the key is taken while the script is put into a new document,
// before any script of the page runs: the page may later replace globals and prototype members
// (JSON.stringify, the channel transport's send, Object.prototype setters, Array.prototype.push), and
// none of them ever sees the key. Messages are built by string concatenation and JSON.stringify of
// strings only, which call no page code, and leave through the transport's send bound here. The
// channel's own protocol is spoken directly with the indices of host.post and host.reply. The document
// announces itself once ("hello"); answers for another document are ignored.
const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.hostBridge || location.origin !== 'brevlo://localhost') return;
  const KEY = %KEY%;
  const POST = %POST%;
  const REPLY = %REPLY%;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const create = Object.create;
  const PromiseOf = Promise;
  const transport = qt.webChannelTransport;
  const sendRaw = transport.send.bind(transport);
  const DOC = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const HEAD = '{"key":' + stringify(KEY) + ',"doc":' + stringify(DOC);
  let call = 1;
  const post = (text) => sendRaw('{"type":6,"object":"host","method":' + POST + ',"args":[' + stringify(text) + '],"id":' + call++ + '}');
  const pending = create(null);
  let nextId = 1;
  const readBytes = (path) => new PromiseOf((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', path);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => (xhr.status === 200 ? resolve(xhr.response) : reject('ipc read failed'));
    xhr.onerror = () => reject('ipc read failed');
    xhr.send();
  });
  const onReply = (text) => {
    let m;
    try { m = parse(text); } catch (_) { return; }
    if (!m || m.doc !== DOC) return;
    const waiter = pending[m.id];
    if (!waiter) return;
    delete pending[m.id];
    if (m.ok === false) waiter.reject(m.error);
    else if (typeof m.bytes === 'string') readBytes(m.bytes).then(waiter.resolve, waiter.reject);
    else waiter.resolve(m.value);
  };
  transport.onmessage = (message) => {
    let m;
    try { m = parse(message.data); } catch (_) { return; }
    if (m && m.type === 1 && m.object === 'host' && m.signal === REPLY && m.args) onReply(m.args[0]);
  };
  const toBase64 = (data) => {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const invoke = (command, args) => new PromiseOf((resolve, reject) => {
    let body;
    try {
      const name = ',"cmd":' + stringify('' + String(command));
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) body = name + ',"bytes":' + stringify('' + toBase64(args));
      else {
        const json = stringify(args === undefined ? {} : args);
        body = typeof json === 'string' ? name + ',"args":' + stringify(json) : name;
      }
    } catch (e) { reject(String(e && e.message || e)); return; }
    const id = nextId++;
    pending[id] = { resolve, reject };
    post(HEAD + ',"id":' + id + body + '}');
  });
  sendRaw('{"type":7,"object":"host","signal":' + REPLY + '}');
  post(HEAD + ',"hello":true}');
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
    // Reads the four random words as 16 bytes; their byte order does not matter for random data.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
    // z85_encode only refuses lengths that are not a multiple of 4. Sixteen bytes always encode,
    // to 20 characters, so dereferencing the result holds.
    return QString::fromStdString(*z85_encode({bytes, sizeof words}));
}

// Fills the script's placeholders. The key goes in as a JSON string literal, and post and reply go
// in as their meta-object indices, so the page can address them by number on the channel.
QString bridge_script(const QString& key) {
    const QMetaObject& meta = Bridge::staticMetaObject;
    QString script = QString::fromUtf8(kBridgeScript);
    script.replace(QStringLiteral("%KEY%"), QString::fromStdString(json_string(key.toStdString())));
    script.replace(QStringLiteral("%POST%"), QString::number(meta.indexOfMethod("post(QString)")));
    script.replace(QStringLiteral("%REPLY%"), QString::number(meta.indexOfSignal("reply(QString)")));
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
        // One announcement per load: answers still owed to the document before are dropped from now on.
        if (!hello_due_) return;
        // From here on, deliver sends answers only to this document; answers still owed to the
        // previous one are discarded.
        current_doc_ = doc;
        hello_due_ = false;
        Q_EMIT announced();
        return;
    }
    auto id = m.find("id");
    auto cmd = m.find("cmd");
    // Malformed requests get no responder, so the page's promise for them stays pending.
    if (id == m.end() || !id->is_number() || cmd == m.end() || !cmd->is_string()) return;

    // Bytes take precedence over args. When the script's JSON.stringify of the arguments gives no
    // string, it sends no args field, and the command sees "{}".
    CommandPayload payload = CommandPayload::json("{}");
    if (auto bytes = m.find("bytes"); bytes != m.end() && bytes->is_string()) {
        payload = CommandPayload::bytes(QByteArray::fromBase64(QByteArray::fromStdString(bytes->get<std::string>())).toStdString());
    } else if (auto args = m.find("args"); args != m.end() && args->is_string()) {
        payload = CommandPayload::json(args->get<std::string>());
    }
    // Keeps the id as its JSON text so it is echoed back exactly as sent. For example, id 7
    // returns as 7.
    auto responder = std::make_shared<PageResponder>(this, doc, id->dump());
    route(cmd->get<std::string>(), std::move(payload), std::move(responder));
}

void Bridge::route(const std::string& name, CommandPayload payload, ResponderPtr responder) {
    const bool local = page_ && is_page_origin(page_->url());
    const RouteDecision decision = route_command(context_.capability, name, context_.window.label, local);
    switch (decision.route) {
        case Route::application: {
            // Keeps a reference because the handler takes ownership of the moved responder. When
            // no handler exists or it declines the command, this copy sends the not-found
            // rejection.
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
    // Plugins are tried first. The builder refuses "app" and "window" as plugin names, so those
    // reach serve_shell.
    if (auto it = plugins_.find(decision.plugin); it != plugins_.end())
        return it->second->handle(decision, payload, std::move(responder));
    if (decision.plugin == "app" || decision.plugin == "window") return serve_shell(decision, std::move(responder));
    responder->reject("plugin " + decision.plugin + " not found");
}

// The shell's own served commands of `app` and `window`.
void Bridge::serve_shell(const RouteDecision& route, ResponderPtr responder) {
    // App commands answer with JSON strings taken from the context. Window commands need a live
    // window_; when it is gone they fall through to the last rejection.
    const std::string& c = route.command;
    if (route.plugin == "app") {
        if (c == "version") return responder->resolve_json(json_string(context_.version));
        if (c == "name") return responder->resolve_json(json_string(context_.product_name));
        if (c == "identifier") return responder->resolve_json(json_string(context_.identifier));
        if (c == "toolkit_version") return responder->resolve_json(json_string(qWebEngineVersion()));
    } else if (route.plugin == "window" && window_) {
        // Clears only the minimized bit, so a maximized or full-screen state survives.
        if (c == "unminimize") window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        else if (c == "show") window_->show();
        else if (c == "set_focus") {
            window_->raise();
            window_->activateWindow();
        } else
            return responder->reject("Command plugin:window|" + c + " not implemented");
        // Each window action that was carried out answers null.
        return responder->resolve_json("null");
    }
    // Any unknown command lands here; "window" with close, for example, gives "Command
    // plugin:window|close not implemented".
    responder->reject("Command plugin:" + route.plugin + "|" + c + " not implemented");
}

void Bridge::deliver(const std::string& doc, const std::string& id_json, const std::string& outcome_json) {
    if (!page_ || doc != current_doc_) return;
    // Rebuilds the full answer. With doc "ab", id 3 and a null result this gives
    // {"doc":"ab","id":3,"ok":true,"value":null}; the script matches it by doc and then by id.
    const std::string text = "{\"doc\":" + json_string(doc) + ",\"id\":" + id_json + "," + outcome_json + "}";
    Q_EMIT reply(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void Bridge::deliver_bytes(const std::string& doc, const std::string& id_json, QByteArray bytes) {
    // Checks the document before storing, so bytes for a replaced document never enter the byte
    // store.
    if (!page_ || doc != current_doc_) return;
    const QString path = ipc_->put(std::move(bytes));
    // Sends the store's path instead of the bytes. The script fetches that path with a GET request
    // and accepts only status 200.
    deliver(doc, id_json, "\"ok\":true,\"bytes\":" + json_string(path.toStdString()));
}

}  // namespace brevlo::shell
