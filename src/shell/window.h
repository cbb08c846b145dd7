// The window "main" and its web view: page settings, navigation and permission rules, context menu,
// and a scale that stays 1.
#pragma once

#include <QObject>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "app_context.h"

namespace brevlo::shell {

// Keeps the main frame on the page origin, opens no windows and grants only audio capture. Navigations
// the engine does not ask about (about:blank) are undone by loading `home`, the page's document, again.
class WebPage : public QWebEnginePage {
    Q_OBJECT
public:
    WebPage(QWebEngineProfile* profile, QUrl home, QObject* parent = nullptr);

Q_SIGNALS:
    // The main frame goes to a new document on the page origin (a load, a reload, history).
    void documentComing();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QUrl home_;
};

// Swallows the input that would zoom the web view: Ctrl + mouse wheel and the touchpad's pinch and
// smart-zoom gestures. Installed on the application, it sees every widget's events first.
class ZoomGuard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Page script that keeps two-finger touch moves (the touch screen's pinch) from zooming the page.
QString pinch_guard_script();

// Offers only the editing actions in its context menu.
class WebView : public QWebEngineView {
    Q_OBJECT
public:
    using QWebEngineView::QWebEngineView;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// Applies the window settings to a top-level widget: title, size, minimum size, centring.
void apply_window_settings(QWidget* window, const WindowSettings& settings);

}  // namespace brevlo::shell
