/*
 * Shuts the application down in steps without blocking the UI thread. start() runs close_front,
 * then sets off the download cancel, the session disconnect and two timers; each sets its flag and
 * calls exit_when_done(), which leaves the event loop once all three flags are set. The flags are
 * changed on the UI thread only, so they need no lock.
 */
#include "app/app_quit.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "log/event_log.hpp"
#include "session/disconnect_all.hpp"

namespace orvik::app {

AppQuit::AppQuit(session::ViewerController& controller, downloads::TransferQueue& downloads,
                 boost::asio::any_io_executor runtime, QObject* parent)
    : QObject(parent), controller_(controller), downloads_(downloads), runtime_(std::move(runtime)) {}

void AppQuit::start(int code, const std::function<void()>& close_front) {
    // Later calls change nothing, so the first exit code stands.
    if (started_) return;
    started_ = true;
    code_ = code;
    close_front();
    QPointer<AppQuit> self(this);
    // Each report hops to the UI thread; `self` is read there only.
    auto on_ui = [self](void (*mark)(AppQuit&)) {
        // Queued even when the report already comes from the UI thread, so a mark never runs in
        // the middle of start().
        QMetaObject::invokeMethod(
            qApp,
            [self, mark] {
                if (self) mark(*self);
            },
            Qt::QueuedConnection);
    };
    downloads_.registry().cancel_all([on_ui] {
        on_ui([](AppQuit& quit) {
            quit.downloads_ended_ = true;
            quit.exit_when_done();
        });
    });
    // The exception and the result are both ignored: a disconnect that fails still counts as
    // finished and cannot hold up the exit.
    boost::asio::co_spawn(runtime_, session::disconnect_all_and_wait(controller_),
                          [on_ui](std::exception_ptr, bool) {
                              on_ui([](AppQuit& quit) {
                                  quit.closes_sent_ = true;
                                  quit.exit_when_done();
                              });
                          });
    // This is a minimum wait: even if all else ends sooner, the exit does not come before
    // kAnswerLinger has passed.
    QTimer::singleShot(kAnswerLinger, this, [this] {
        answers_out_ = true;
        exit_when_done();
    });
    // Downloads that have not reported by the deadline are counted as ended. A report arriving
    // later only sets the flag again, and exited_ stops a second exit.
    QTimer::singleShot(kDownloadDeadline, this, [this] {
        if (downloads_ended_) return;
        write_log_line("quit_downloads_still_running");
        downloads_ended_ = true;
        exit_when_done();
    });
}

void AppQuit::exit_when_done() {
    if (exited_ || !closes_sent_ || !downloads_ended_ || !answers_out_) return;
    exited_ = true;
    QApplication::exit(code_);
}

}  // namespace orvik::app
