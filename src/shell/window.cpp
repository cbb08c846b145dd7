// The main window's web view: what the page may do and what the user's right click offers.
#include "window.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWebEngineCertificateError>
#include <QWebEngineContextMenuRequest>

#include "scheme.h"

namespace brevlo::shell {

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        const bool grant = feature == MediaAudioCapture && is_page_origin(origin);
        setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
    });
    // Certificate errors are never overridden: rejecting is also the default of an unhandled error.
    connect(this, &QWebEnginePage::certificateError, this,
            [](QWebEngineCertificateError error) { error.rejectCertificate(); });
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    return !is_main_frame || is_page_origin(url);
}

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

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
