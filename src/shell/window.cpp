// The main window's web view: what the page may do and what the user's right click offers.
#include "window.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QScreen>
#include <QWebEngineCertificateError>
#include <QWebEngineContextMenuRequest>
#include <QWheelEvent>

#include "scheme.h"

namespace brevlo::shell {

namespace {

// Cancelling the moves of a touch sequence with two or more fingers cancels its pinch; one finger
// still scrolls. Registered first, in the capture phase, before any script of the page.
const char kPinchGuardScript[] = R"JS((function () {
  'use strict';
  window.addEventListener('touchmove', (e) => { if (e.touches.length > 1) e.preventDefault(); },
    { capture: true, passive: false });
})();
)JS";

}  // namespace

QString pinch_guard_script() { return QString::fromUtf8(kPinchGuardScript); }

WebPage::WebPage(QWebEngineProfile* profile, QUrl home, QObject* parent)
    : QWebEnginePage(profile, parent), home_(std::move(home)) {
    // Queued: the load starts outside the engine's own navigation callbacks, and only when the frame
    // is still away by then.
    connect(
        this, &QWebEnginePage::urlChanged, this,
        [this] {
            const QUrl now = url();
            if (!now.isEmpty() && !is_page_origin(now)) load(home_);
        },
        Qt::QueuedConnection);
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        const bool grant = feature == MediaAudioCapture && is_page_origin(origin);
        setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
    });
    // Certificate errors are never overridden: rejecting is also the default of an unhandled error.
    connect(this, &QWebEnginePage::certificateError, this,
            [](QWebEngineCertificateError error) { error.rejectCertificate(); });
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    if (!is_main_frame) return true;
    if (!is_page_origin(url)) return false;
    Q_EMIT documentComing();
    return true;
}

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

bool ZoomGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Wheel:
            if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
            break;
        case QEvent::NativeGesture: {
            const auto type = static_cast<QNativeGestureEvent*>(event)->gestureType();
            if (type == Qt::ZoomNativeGesture || type == Qt::SmartZoomNativeGesture) return true;
            break;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void WebView::contextMenuEvent(QContextMenuEvent* event) {
    const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
    if (!request) return;
    QMenu menu;
    if (request->isContentEditable()) {
        const auto flags = request->editFlags();
        auto add = [&](QWebEnginePage::WebAction action, QWebEngineContextMenuRequest::EditFlag flag) {
            QAction* a = page()->action(action);
            a->setEnabled(flags.testFlag(flag));
            menu.addAction(a);
        };
        add(QWebEnginePage::Undo, QWebEngineContextMenuRequest::CanUndo);
        add(QWebEnginePage::Redo, QWebEngineContextMenuRequest::CanRedo);
        menu.addSeparator();
        add(QWebEnginePage::Cut, QWebEngineContextMenuRequest::CanCut);
        add(QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy);
        add(QWebEnginePage::Paste, QWebEngineContextMenuRequest::CanPaste);
        menu.addSeparator();
        add(QWebEnginePage::SelectAll, QWebEngineContextMenuRequest::CanSelectAll);
    } else if (!request->selectedText().isEmpty()) {
        menu.addAction(page()->action(QWebEnginePage::Copy));
    }
    if (menu.isEmpty()) return event->accept();
    menu.exec(event->globalPos());
}

void apply_window_settings(QWidget* window, const WindowSettings& s) {
    window->setWindowTitle(QString::fromStdString(s.title));
    window->setMinimumSize(static_cast<int>(s.min_width), static_cast<int>(s.min_height));
    window->resize(static_cast<int>(s.width), static_cast<int>(s.height));
    if (s.center) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), window->size());
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
}

}  // namespace brevlo::shell
