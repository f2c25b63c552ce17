#pragma once
// The tray icon: a left click (on release) shows the main window; its menu has one item, "退出".

#include <functional>

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "common/error.hpp"

namespace orvik::app {

class Tray : public QObject {
public:
    Tray(std::function<void()> show_main, std::function<void()> quit, QObject* parent = nullptr);

    Status show();
    void hide() { icon_.hide(); }
    // Whether a tray host shows icons now (one may start or stop at any time).
    static bool host_present() { return QSystemTrayIcon::isSystemTrayAvailable(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void activated(QSystemTrayIcon::ActivationReason reason);
    void wait_for_release(bool waiting);

    std::function<void()> show_main_;
    QMenu menu_;
    QSystemTrayIcon icon_;
    bool waiting_for_release_ = false;
};

}  // namespace orvik::app
