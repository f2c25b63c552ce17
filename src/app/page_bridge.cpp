/*
 * Carries calls from a page to the application and answers and events back as signals. A command
 * goes out through invoke_ with the window's label and returns as replied; events pass through
 * events_, which holds them until pageReady.
 */
#include "app/page_bridge.hpp"

#include <QMetaObject>
#include <QPointer>

#include "log/event_log.hpp"

namespace orvik::app {

PageBridge::PageBridge(QString label, Invoke invoke, std::function<void()> start_move, QObject* parent)
    : QObject(parent),
      label_(std::move(label)),
      invoke_(std::move(invoke)),
      start_move_(std::move(start_move)) {}

// The id is handed back unchanged so the page can match answer to call. Queued delivery means
// replied comes after invoke has returned, even when invoke_ answers at once.
void PageBridge::invoke(int id, const QString& command, const QString& args) {
    QPointer<PageBridge> self(this);
    invoke_(label_, command, args, [self, id](bool ok, QString text) {
        // Async commands answer on a runtime thread; the channel lives on the UI thread.
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, ok, text = std::move(text)] {
                if (self) Q_EMIT self->replied(id, ok, text);
            },
            Qt::QueuedConnection);
    });
}

void PageBridge::startMove() {
    start_move_();
}

void PageBridge::deliver(const QString& event, const QString& payload) {
    if (events_.offer({event.toStdString(), payload.toStdString()})) Q_EMIT emitted(event, payload);
}

void PageBridge::pageReady() {
    // Read before ready() sets the flag, so a repeated call from the same document does not log
    // the drop count again.
    const bool first = !events_.is_ready();
    auto waiting = events_.ready();
    if (first && events_.dropped() > 0) {
        write_log_line("page_events_dropped window=" + label_.toStdString() +
                       " count=" + std::to_string(events_.dropped()));
    }
    for (auto& e : waiting) Q_EMIT emitted(QString::fromStdString(e.name), QString::fromStdString(e.payload));
}

}  // namespace orvik::app
