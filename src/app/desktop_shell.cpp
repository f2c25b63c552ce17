#include "app/desktop_shell.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "app/app_identity.hpp"
#include "app/shell_page.hpp"
#include "log/event_log.hpp"
#include "session/remote_window.hpp"

namespace orvik::app {

namespace {

constexpr std::chrono::milliseconds kStopCheck{20};

bool on_ui_thread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Error no_window(std::string_view label) {
    return Error("window not found: " + std::string(label));
}

}  // namespace

DesktopShell::DesktopShell(QWebEngineProfile* profile, QWebEngineScript bridge_script,
                           PageBridge::Invoke invoke, std::function<void(int)> exit)
    : profile_(profile),
      script_(std::move(bridge_script)),
      invoke_(std::move(invoke)),
      exit_(std::move(exit)) {}

DesktopShell::~DesktopShell() {
    destroy_windows();
}

// Runs `work` on the UI thread and returns its result. A runtime thread waits for it, but gives
// up once the application stops serving, so shutdown never waits on a blocked worker.
template <class R, class F>
R DesktopShell::on_ui(F work) {
    if (on_ui_thread()) return work();
    if (!serving_) return Error("the application is closing");
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    QMetaObject::invokeMethod(
        this, [done, work = std::move(work)]() mutable { done->set_value(work()); }, Qt::QueuedConnection);
    while (result.wait_for(kStopCheck) != std::future_status::ready) {
        if (!serving_) return Error("the application is closing");
    }
    return result.get();
}

Status DesktopShell::open_window(const WindowShape& shape) {
    if (window(shape.label) != nullptr) return Error("window already exists: " + shape.label.toStdString());
    auto* bridge = new PageBridge(
        shape.label, invoke_,
        [this, label = shape.label] {
            if (AppWindow* w = window(label)) w->start_move();
        },
        nullptr);
    auto* created = new AppWindow(shape, profile_, script_, bridge);
    created->setAttribute(Qt::WA_DeleteOnClose, false);
    created->page()->on_new_document([bridge] { bridge->restart(); });
    connect(created, &AppWindow::closeRequested, this, &DesktopShell::closeRequested);
    windows_[shape.label] = created;
    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(shape.label.toStdString());
    }
    created->show();
    created->raise();
    created->activateWindow();
    if (!created->isVisible()) return Error("the window system did not show the window");
    Q_EMIT windowCreated(created);
    return ok_status();
}

AppWindow* DesktopShell::window(const QString& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.data();
}

void DesktopShell::stop_serving() {
    serving_ = false;
}

void DesktopShell::destroy_windows() {
    for (auto& [label, w] : windows_) {
        if (w) {
            w->allow_close();
            delete w.data();
        }
    }
    windows_.clear();
    std::lock_guard lock(labels_mutex_);
    labels_.clear();
}

Status DesktopShell::emit(std::string_view event, const Json& payload) {
    auto text = write_json(payload);
    if (!text) return std::move(text).error();
    // Always queued, also from the UI thread, so that every page sees events in emission order.
    QMetaObject::invokeMethod(
        this,
        [this, name = qstring(event), body = QString::fromStdString(*text)] {
            for (auto& [label, w] : windows_) {
                if (w) w->bridge()->deliver(name, body);
            }
        },
        Qt::QueuedConnection);
    return ok_status();
}

bool DesktopShell::window_exists(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
}

Status DesktopShell::create_window(const session::RemoteWindowRequest& shape) {
    return on_ui<Status>([this, shape] {
        WindowShape window{.label = QString::fromStdString(shape.label),
                           .url = QUrl(QString(kPageScheme) + "://" + QString::fromStdString(shape.label) +
                                       "/" + QString::fromStdString(shape.page)),
                           .title = QString::fromStdString(shape.title),
                           .size = QSize(shape.width, shape.height),
                           .minimum_size = QSize(shape.min_width, shape.min_height)};
        if (!window.url.isValid()) return Status(Error("invalid page address: " + shape.page));
        return open_window(window);
    });
}

Status DesktopShell::with_window(std::string_view label, const std::function<void(AppWindow&)>& request) {
    return on_ui<Status>([this, label = qstring(label), request]() -> Status {
        AppWindow* w = window(label);
        if (w == nullptr) return no_window(label.toStdString());
        request(*w);
        return ok_status();
    });
}

Status DesktopShell::eval_script(std::string_view label, const std::string& script) {
    return with_window(
        label, [source = QString::fromStdString(script)](AppWindow& w) { w.page()->runJavaScript(source); });
}

Status DesktopShell::show_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) { w.show(); });
}

Status DesktopShell::hide_window(std::string_view label) {
    return with_window(label, [this](AppWindow& w) {
        // Hidden without a tray icon, the main window could never come back (nor the quit item
        // with it); minimized, the desktop's own task list still reaches it.
        if (w.label() == QLatin1String(session::kMainWindowLabel) && !(tray_present_ && tray_present_())) {
            write_log_line("main_window_minimized reason=no_tray_host");
            w.showMinimized();
            return;
        }
        w.hide();
    });
}

Status DesktopShell::focus_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) {
        w.raise();
        w.activateWindow();
    });
}

Status DesktopShell::minimize_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) { w.showMinimized(); });
}

Status DesktopShell::unminimize_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) {
        if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    });
}

Status DesktopShell::maximize_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) { w.showMaximized(); });
}

Status DesktopShell::unmaximize_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) { w.showNormal(); });
}

Result<bool> DesktopShell::is_maximized(std::string_view label) {
    return on_ui<Result<bool>>([this, label = qstring(label)]() -> Result<bool> {
        AppWindow* w = window(label);
        if (w == nullptr) return no_window(label.toStdString());
        return w->isMaximized();
    });
}

void DesktopShell::exit_app(int code) {
    // After the current command has answered.
    QMetaObject::invokeMethod(
        this, [this, code] { exit_(code); }, Qt::QueuedConnection);
}

}  // namespace orvik::app
