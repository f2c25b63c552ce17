#include "app/page_bridge.hpp"

#include <QMetaObject>
#include <QPointer>

namespace orvik::app {

PageBridge::PageBridge(QString label, Invoke invoke, std::function<void()> start_move, QObject* parent)
    : QObject(parent),
      label_(std::move(label)),
      invoke_(std::move(invoke)),
      start_move_(std::move(start_move)) {}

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

}  // namespace orvik::app
