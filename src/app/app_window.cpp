/*
 * Wraps one embedded page in a frameless top-level window and ties the page to its bridge over a
 * web channel. The constructor installs channel and script before it loads the URL, because the
 * script runs as the document is created. A close request is refused and passed on as a signal
 * until allow_close() has been called. Resizes go to the arranger when one is set, else the view
 * fills the window.
 */
#include "app/app_window.hpp"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QWebChannel>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>

#include "app/page_bridge.hpp"
#include "app/shell_page.hpp"

namespace orvik::app {

namespace {
constexpr int kFollowIntervalMs = 10;
}

AppWindow::AppWindow(const WindowShape& shape, QWebEngineProfile* profile, const QWebEngineScript& script,
                     PageBridge* bridge)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), label_(shape.label), bridge_(bridge) {
    setWindowTitle(shape.title);
    setMinimumSize(shape.minimum_size);
    resize(shape.size);

    view_ = new QWebEngineView(this);
    page_ = new ShellPage(profile, shape.label, view_);
    // The page owns the bridge from here, so deleting the view takes page, channel and bridge with
    // it.
    bridge_->setParent(page_);
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("shell"), bridge_);
    page_->setWebChannel(channel);
    page_->scripts().insert(script);
    view_->setPage(page_);
    // The page names itself (the remote page shows the selected host).
    connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
        if (!title.isEmpty()) setWindowTitle(title);
    });

    view_->setGeometry(rect());

    follow_.setInterval(kFollowIntervalMs);
    connect(&follow_, &QTimer::timeout, this, &AppWindow::follow_pointer);

    page_->load(shape.url);
}

AppWindow::~AppWindow() {
    arrange_ = nullptr;  // its owner goes with the window's children, after this
    // The page must go before the profile, which outlives every window.
    delete view_;
}

void AppWindow::closeEvent(QCloseEvent* event) {
    if (closing_allowed_) {
        event->accept();
        return;
    }
    event->ignore();
    Q_EMIT closeRequested(label_);
}

void AppWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (arrange_) {
        arrange_();
    } else {
        view_->setGeometry(rect());
    }
}

void AppWindow::set_arranger(std::function<void()> arrange) {
    arrange_ = std::move(arrange);
    // Runs at once, since no resize may follow. An empty function gives the layout back to
    // resizeEvent, from the next resize on.
    if (arrange_) arrange_();
}

void AppWindow::start_move() {
    if (isMaximized()) return;
    if (QWindow* window = windowHandle(); window != nullptr && window->startSystemMove()) return;
    // Keeps the same spot of the window under the pointer: pointer (500, 300) and window (420,
    // 280) give (80, 20), so a pointer at (510, 300) puts the window at (430, 280).
    grab_offset_ = QCursor::pos() - pos();
    follow_.start();
}

void AppWindow::follow_pointer() {
    if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        follow_.stop();
        return;
    }
    move(QCursor::pos() - grab_offset_);
}

}  // namespace orvik::app
