#include "app/tray.hpp"

#include <QApplication>
#include <QMouseEvent>

namespace orvik::app {

Tray::Tray(std::function<void()> show_main, std::function<void()> quit, QObject* parent)
    : QObject(parent), show_main_(std::move(show_main)) {
    QAction* item = menu_.addAction(QStringLiteral("退出"));
    item->setObjectName(QStringLiteral("quit"));
    connect(item, &QAction::triggered, this, [quit = std::move(quit)] { quit(); });
    icon_.setIcon(QApplication::windowIcon());
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, &Tray::activated);
}

Status Tray::show() {
    if (icon_.icon().isNull()) return Error("the tray icon has no image");
    // Without a tray host yet the icon appears once one starts; that is not a failure.
    icon_.show();
    return ok_status();
}

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    // X11 trays report the press; act on the release. Trays that report a finished click (the
    // button is already up) act at once.
    if (QGuiApplication::mouseButtons() & Qt::LeftButton) {
        wait_for_release(true);
    } else {
        show_main_();
    }
}

void Tray::wait_for_release(bool waiting) {
    if (waiting == waiting_for_release_) return;
    waiting_for_release_ = waiting;
    if (waiting) {
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
    }
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        wait_for_release(false);
        show_main_();
    } else if (event->type() == QEvent::MouseButtonPress &&
               static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) {
        wait_for_release(false);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace orvik::app
