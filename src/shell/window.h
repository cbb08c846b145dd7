// The window "main" and its web view: page settings, navigation and permission rules, context menu.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "app_context.h"

namespace brevlo::shell {

// Keeps the main frame on the page origin, opens no windows and grants only audio capture.
class WebPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit WebPage(QWebEngineProfile* profile, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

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
