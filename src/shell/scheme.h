// The page scheme brevlo://localhost: embedded files, and one-time byte answers under /.ipc/.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

#include <optional>

#include "assets.h"

namespace brevlo::shell {

inline constexpr char kScheme[] = "brevlo";
inline constexpr char kHost[] = "localhost";
inline constexpr char kOrigin[] = "brevlo://localhost";

// Registers the scheme with the web engine; must run before the application object exists.
void register_page_scheme();

// True when `url` is on the page origin (scheme and host exactly; no port, no credentials).
bool is_page_origin(const QUrl& url);

// Raw command answers waiting for the page to fetch them once, each under a 128-bit random token.
class IpcStore : public QObject {
    Q_OBJECT
public:
    explicit IpcStore(QObject* parent = nullptr) : QObject(parent) {}
    // Keeps the bytes for at most 60 seconds; returns the same-origin path that fetches them once.
    QString put(QByteArray bytes);
    // The bytes under this path's token, removed on the way out; nullopt when unknown or taken.
    std::optional<QByteArray> take(const QString& path);
    int size() const { return static_cast<int>(entries_.size()); }

private:
    QHash<QString, QByteArray> entries_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    SchemeHandler(const AssetTable& assets, IpcStore* ipc, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), assets_(assets), ipc_(ipc) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AssetTable& assets_;
    IpcStore* ipc_;
};

}  // namespace brevlo::shell
