#pragma once
// The object a page reaches over its web channel. One per window: the label it carries is the
// calling window of every command, so a page cannot act on another window.

#include <functional>

#include <QObject>
#include <QString>

#include "app/page_events.hpp"

namespace orvik::app {

class PageBridge : public QObject {
    Q_OBJECT

public:
    // Answers one call later with (ok, JSON value or error text); may be called from any thread.
    using Answer = std::function<void(bool ok, QString text)>;
    using Invoke =
        std::function<void(const QString& label, const QString& command, const QString& args, Answer answer)>;

    PageBridge(QString label, Invoke invoke, std::function<void()> start_move, QObject* parent);

    const QString& label() const { return label_; }

    // From the page: `args` is JSON text. The answer arrives as replied(id, ...).
    Q_INVOKABLE void invoke(int id, const QString& command, const QString& args);
    // From the page's drag region: the left button is down there.
    Q_INVOKABLE void startMove();
    // From the page once its listeners are attached: events held back until now follow.
    Q_INVOKABLE void pageReady();

    // An application event for this page: sent now when the page listens, else held for it.
    void deliver(const QString& event, const QString& payload);
    // The top frame is loading a new document, which has to say again that it listens.
    void restart() { events_.restart(); }

Q_SIGNALS:
    void replied(int id, bool ok, const QString& text);
    // An application event: name and JSON payload text.
    void emitted(const QString& event, const QString& payload);

private:
    QString label_;
    Invoke invoke_;
    std::function<void()> start_move_;
    PageEventQueue events_;
};

}  // namespace orvik::app
