#pragma once
// The remote window as a browser builds tabs: one view per connected host, each on the host's own
// profile, under our remote page's view, which stays the window's chrome. The chrome view covers
// the title bar (toasts show inside it) normally and the whole window while the page shows a
// question or the downloads panel, over a picture of the host's view taken as it grows. The page
// steers this with three commands of its own window.

#include <functional>
#include <map>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>

#include "app/page_bridge.hpp"
#include "common/json.hpp"

class QLabel;
class QTimer;
class QWebEngineFullScreenRequest;
class QWebEngineView;

namespace orvik::app {

class AppWindow;
class HostPage;
class HostProfiles;

class HostStage : public QObject {
public:
    // Host node id -> proxy address of every host whose page may be shown now.
    using LiveProxies = std::function<std::map<QString, QUrl>()>;
    // What the downloads panel holds, for a page that starts again.
    using DownloadItems = std::function<Json()>;

    HostStage(AppWindow* window, HostProfiles* profiles, LiveProxies live, DownloadItems downloads);
    ~HostStage() override;

    // The page's window commands: show_remote_host, set_remote_chrome, get_viewer_downloads.
    // False when `command` is none of them (it goes to the dispatcher then).
    bool handle(const QString& command, const QString& args, PageBridge::Answer& answer);
    // Lays the views out in the window's rectangle.
    void arrange();
    // Drops at once the views of hosts that are no longer live, or live on another port now.
    void sync_views();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct HostView {
        QWebEngineView* view = nullptr;
        HostPage* page = nullptr;
        QUrl loaded;
    };

    QString show_host(const QString& host, const QString& address);
    // Drops views the live hosts do not match; returns the live hosts.
    std::map<QString, QUrl> drop_stale_views();
    void drop_view(const QString& host);
    void on_full_screen(const QString& host, QWebEngineFullScreenRequest request);
    void leave_full_screen();
    // The current host's view as a JPEG data URL with its top edge, or null when none shows.
    Json host_picture() const;

    AppWindow* window_;
    QPointer<HostProfiles> profiles_;
    LiveProxies live_;
    DownloadItems downloads_;
    std::map<QString, HostView> views_;
    QString current_;
    bool cover_ = true;
    int title_bar_ = 0;
    QString full_screen_host_;
    Qt::WindowStates before_full_screen_;
    QRect normal_geometry_;
    // Ours, over the host's full screen view for a while: the page cannot hide how to leave.
    QLabel* full_screen_notice_ = nullptr;
    QTimer* notice_timer_ = nullptr;
};

}  // namespace orvik::app
