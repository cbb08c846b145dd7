// Serves the page's embedded files and the one-time byte answers of the script bridge.
#include "scheme.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace brevlo::shell {

namespace {
constexpr int kIpcLifetimeMs = 60'000;
const QString kIpcPrefix = QStringLiteral("/.ipc/");
}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: a secure context (media capture, module scripts); CorsEnabled: modules and XHR load.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_page_origin(const QUrl& url) {
    return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

QString IpcStore::put(QByteArray bytes) {
    // fillRange fills every bit; generate() over 64-bit words would leave each word's upper half zero.
    quint64 words[2];
    QRandomGenerator::system()->fillRange(words);
    const QString token = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
    const QString path = kIpcPrefix + token;
    entries_.insert(path, std::move(bytes));
    QTimer::singleShot(kIpcLifetimeMs, this, [this, path] { entries_.remove(path); });
    return path;
}

std::optional<QByteArray> IpcStore::take(const QString& path) {
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    QByteArray bytes = std::move(it.value());
    entries_.erase(it);
    return bytes;
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (!is_page_origin(url)) return job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    if (job->requestMethod() != "GET") return job->fail(QWebEngineUrlRequestJob::RequestDenied);

    const QString path = url.path(QUrl::FullyEncoded);
    if (path.startsWith(kIpcPrefix)) {
        auto bytes = ipc_->take(path);
        if (!bytes) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        auto* buffer = new QBuffer(job);
        buffer->setData(std::move(*bytes));
        return job->reply("application/octet-stream", buffer);
    }

    // The table's keys are decoded paths ("/img/symbol.svg"); the origin alone is the empty path.
    const QByteArray decoded = url.path(QUrl::FullyDecoded).toUtf8();
    auto served = serve_path(assets_, std::string_view(decoded.constData(), static_cast<size_t>(decoded.size())));
    if (!served.asset) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    const auto& body = served.asset->body;
    auto* buffer = new QBuffer(job);
    buffer->setData(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size()));
    job->reply(QByteArray::fromStdString(served.asset->mime), buffer);
}

}  // namespace brevlo::shell
