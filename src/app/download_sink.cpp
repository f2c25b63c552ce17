/*
 * Queues download scripts to the UI thread, where those for the remote window update the ledger
 * before the shell passes them to the page.
 */
#include "app/download_sink.hpp"

#include <QMetaObject>

#include "app/download_ledger.hpp"
#include "session/remote_window.hpp"
#include "session/shell.hpp"

namespace orvik::app {

DownloadSink::DownloadSink(session::Shell& shell)
    : shell_(&shell),
      alive_(dynamic_cast<QObject*>(&shell)),
      relay_(new QObject),
      ledger_(std::make_shared<DownloadLedger>()) {}

DownloadSink::~DownloadSink() {
    // Deferred, so that the relay is deleted by its own thread's event loop.
    relay_->deleteLater();
}

Status DownloadSink::eval_script(std::string_view label, const std::string& script) {
    // Captures copies and not the sink itself, which may be gone when this runs.
    QMetaObject::invokeMethod(
        relay_,
        [shell = shell_, alive = alive_, ledger = ledger_, label = std::string(label), script] {
            // Recorded even when the shell is gone.
            if (label == session::kRemoteWindowLabel) ledger->apply(script);
            if (alive) (void)shell->eval_script(label, script);
        },
        Qt::QueuedConnection);
    return ok_status();
}

Json DownloadSink::items() const {
    return ledger_->items();
}

}  // namespace orvik::app
