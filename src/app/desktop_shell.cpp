/*
 * Carries window requests to Qt windows that live on the UI thread. Requests naming a label go
 * through with_window into run_or_post, which runs them at once on that thread or queues them,
 * while create_window queues its work and suspends the caller until the result is back. The
 * windows are kept in windows_, which belongs to the UI thread, and labels_ repeats its keys under
 * a mutex so that other threads can ask whether a window exists. Host views have to be set before
 * the remote window is opened, since open_window copies them then.
 */
#include "app/desktop_shell.hpp"

#include <memory>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "app/app_identity.hpp"
#include "app/shell_page.hpp"
#include "log/event_log.hpp"
#include "session/remote_window.hpp"

namespace orvik::app {

namespace asio = boost::asio;

namespace {

// Needs a living QCoreApplication: instance() is null before it is built and after it is
// destroyed.
bool on_ui_thread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// A string_view need not end in a zero byte, so the length goes along with the pointer.
QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Error no_window(std::string_view label) {
    return Error("window not found: " + std::string(label));
}

Error closing() {
    return Error("the application is closing");
}

}  // namespace

DesktopShell::DesktopShell(QWebEngineProfile* profile, QWebEngineScript bridge_script,
                           PageBridge::Invoke invoke, std::function<void(int)> exit)
    : profile_(profile),
      script_(std::move(bridge_script)),
      invoke_(std::move(invoke)),
      exit_(std::move(exit)) {}

DesktopShell::~DesktopShell() {
    // The bridges' callbacks capture this shell, so the windows go while its members still exist.
    destroy_windows();
}

// A runtime thread never waits for the UI thread: the request joins the UI thread's queue (behind
// the events and requests posted before it) and only the log hears how it went.
Status DesktopShell::run_or_post(std::function<Status()> work) {
    // Here the caller gets the result of the work itself, for example "window not found".
    if (on_ui_thread()) return work();
    if (!serving_) return closing();
    QMetaObject::invokeMethod(
        this,
        [this, work = std::move(work)] {
            // Checked again because stop_serving may have run while the request waited in the
            // queue.
            if (!serving_) return;
            if (Status done = work(); !done.ok())
                write_log_line("window_request_failed error=" + done.error().text());
        },
        Qt::QueuedConnection);
    // Means queued, not carried out: from another thread, a request for an unknown label also
    // returns ok.
    return ok_status();
}

// Takes effect for a remote window opened afterwards. One that was opened while host_profiles_ was
// null has no stage, and this call does not give it one.
void DesktopShell::set_host_views(HostProfiles* profiles, HostStage::LiveProxies live,
                                  HostStage::DownloadItems downloads) {
    host_profiles_ = profiles;
    live_proxies_ = std::move(live);
    download_items_ = std::move(downloads);
}

void DesktopShell::sync_host_views() {
    (void)run_or_post([this] {
        // The QPointer turns null when the stage is deleted, so a sync that arrives late does
        // nothing.
        if (host_stage_) host_stage_->sync_views();
        return ok_status();
    });
}

Status DesktopShell::open_window(const WindowShape& shape) {
    // A deleted window also reads as null here, so its label can be used again and the stale entry
    // is overwritten below.
    if (window(shape.label) != nullptr) return Error("window already exists: " + shape.label.toStdString());
    const bool with_hosts = shape.label == session::kRemoteWindowLabel && host_profiles_ != nullptr;
    // The remote page's own window commands stay here; the rest go to the dispatcher.
    auto stage = std::make_shared<QPointer<HostStage>>();
    // The bridge is needed to build the window and the window to build the stage, so the handler
    // captures a shared slot that is filled last. While the slot is empty, and again after the
    // stage is deleted, commands go straight to the dispatcher.
    PageBridge::Invoke invoke = invoke_;
    if (with_hosts) {
        invoke = [stage, inner = invoke_](const QString& label, const QString& command, const QString& args,
                                          PageBridge::Answer answer) {
            // The answer is not moved here, because when the stage declines the command the same
            // answer goes on to the dispatcher.
            if (*stage && (*stage)->handle(command, args, answer)) return;
            inner(label, command, args, std::move(answer));
        };
    }
    auto* bridge = new PageBridge(
        shape.label, invoke,
        [this, label = shape.label] {
            // Looked up by label at call time, as the window does not exist yet when this callback
            // is made and may be gone when it runs.
            if (AppWindow* w = window(label)) w->start_move();
        },
        nullptr);
    auto* created = new AppWindow(shape, profile_, script_, bridge);
    if (with_hosts) {
        *stage = new HostStage(created, host_profiles_, live_proxies_, download_items_);
        host_stage_ = *stage;
    }
    // Closing must not free the object: windows_ keeps pointing at it until destroy_windows
    // deletes it.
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
    // Sent after the visibility check, so listeners get a window that is already on screen and
    // registered.
    Q_EMIT windowCreated(created);
    return ok_status();
}

// Null means either that the label is unknown or that its window has been deleted.
AppWindow* DesktopShell::window(const QString& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.data();
}

void DesktopShell::stop_serving() {
    // Nothing in this class sets it back. Calls made on the UI thread still run, since run_or_post
    // tests the thread before this flag.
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
    // Written out on the calling thread, because the payload is a reference that may be gone when
    // the queued call runs. A payload that cannot be written is the one failure the caller hears
    // of.
    auto text = write_json(payload);
    if (!text) return std::move(text).error();
    // Always queued, also from the UI thread, so that every page sees events in emission order.
    QMetaObject::invokeMethod(
        this,
        [this, name = qstring(event), body = QString::fromStdString(*text)] {
            // The windows are gone through at delivery: one opened after the emit but before this
            // point gets the event too, and one deleted meanwhile is skipped.
            for (auto& [label, w] : windows_) {
                if (w) w->bridge()->deliver(name, body);
            }
        },
        Qt::QueuedConnection);
    return ok_status();
}

bool DesktopShell::window_exists(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    // The set's transparent comparison looks up a string_view without building a string.
    return labels_.contains(label);
}

Status DesktopShell::open_requested_window(const session::RemoteWindowRequest& shape) {
    // The label becomes the host of the page's address: label viewer and page index.html give the
    // page scheme followed by ://viewer/index.html.
    WindowShape window{.label = QString::fromStdString(shape.label),
                       .url = QUrl(QString(kPageScheme) + "://" + QString::fromStdString(shape.label) + "/" +
                                   QString::fromStdString(shape.page)),
                       .title = QString::fromStdString(shape.title),
                       .size = QSize(shape.width, shape.height),
                       .minimum_size = QSize(shape.min_width, shape.min_height)};
    if (!window.url.isValid()) return Error("invalid page address: " + shape.page);
    return open_window(window);
}

// The caller awaits the answer: the UI thread stores it and wakes the caller's timer, which
// resumes the caller on its own executor.
asio::awaitable<Status> DesktopShell::create_window(const session::RemoteWindowRequest& shape) {
    // Waiting here for a call queued to this same thread could block it, so the window is opened
    // directly.
    if (on_ui_thread()) co_return open_requested_window(shape);
    if (!serving_) co_return closing();
    // Shared by the suspended caller and the queued call, so it lives until both are done with it.
    struct Answer {
        explicit Answer(const asio::any_io_executor& executor) : wake(executor) {}
        asio::steady_timer wake;
        std::optional<Status> status;  // written on the UI thread before the wake is posted
    };
    auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor);
    // With no real expiry, the wait ends by being cancelled.
    answer->wake.expires_at(asio::steady_timer::time_point::max());
    QMetaObject::invokeMethod(
        this,
        [this, shape, answer] {
            answer->status = serving_ ? open_requested_window(shape) : Status(closing());
            // A cancel that came before async_wait would wake nobody, and the timer must not be
            // used from two threads at once. Posting it to the caller's executor settles both as
            // long as that executor runs one handler at a time: the cancel then runs after the
            // coroutine has suspended.
            asio::post(answer->wake.get_executor(), [answer] { answer->wake.cancel(); });
        },
        Qt::QueuedConnection);
    (void)co_await answer->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // as_tuple hands back the cancelled wait's error as a value instead of throwing it. A wait
    // that ended with no status stored counts as closing.
    if (!answer->status) co_return closing();
    co_return std::move(*answer->status);
}

Status DesktopShell::with_window(std::string_view label, std::function<void(AppWindow&)> request) {
    // The label is copied because the caller's view may not outlive the queue. The window is
    // looked up when the work runs, so a request can reach a window that an earlier queued request
    // created.
    return run_or_post([this, label = qstring(label), request = std::move(request)]() -> Status {
        AppWindow* w = window(label);
        if (w == nullptr) return no_window(label.toStdString());
        request(*w);
        return ok_status();
    });
}

Status DesktopShell::eval_script(std::string_view label, const std::string& script) {
    // An ok says that the script was handed to the page; its result, or an error it throws, is not
    // reported back.
    return with_window(
        label, [source = QString::fromStdString(script)](AppWindow& w) { w.page()->runJavaScript(source); });
}

Status DesktopShell::show_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) { w.show(); });
}

Status DesktopShell::hide_window(std::string_view label) {
    // The tray check is asked when the request runs, not when it is made, and a check that was
    // never set counts as no tray.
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
        // Raising changes the stacking order and activating asks for the keyboard focus, so both
        // are needed.
        w.raise();
        w.activateWindow();
    });
}

Status DesktopShell::minimize_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) { w.showMinimized(); });
}

Status DesktopShell::unminimize_window(std::string_view label) {
    return with_window(label, [](AppWindow& w) {
        // Clearing just this flag keeps the others: a window that was maximized before it was
        // minimized comes back maximized, which showNormal would undo.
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
    // Refused rather than posted, because the caller needs a value and a posted request could only
    // say that it was queued.
    if (!on_ui_thread()) return Error("window state is read on the UI thread only");
    AppWindow* w = window(qstring(label));
    if (w == nullptr) return no_window(label);
    return w->isMaximized();
}

// Does not look at serving_, so an exit asked for after stop_serving still goes through.
void DesktopShell::exit_app(int code) {
    // After the current command has answered.
    QMetaObject::invokeMethod(
        this, [this, code] { exit_(code); }, Qt::QueuedConnection);
}

}  // namespace orvik::app
