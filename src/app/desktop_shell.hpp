#pragma once
// session::Shell with real windows. Callable from any thread. On the UI thread a request is carried
// out at once; from another thread it is posted there and the caller goes on (its failure is
// logged), except create_window, whose caller awaits the answer. Events and posted requests keep
// the order in which they were made.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QWebEngineScript>

#include "app/app_window.hpp"
#include "app/host_stage.hpp"
#include "app/page_bridge.hpp"
#include "session/shell.hpp"

class QWebEngineProfile;

namespace orvik::app {

class DesktopShell : public QObject, public session::Shell {
    Q_OBJECT

public:
    // `invoke` receives every command a page sends; `exit` ends the application (UI thread).
    DesktopShell(QWebEngineProfile* profile, QWebEngineScript bridge_script, PageBridge::Invoke invoke,
                 std::function<void(int)> exit);
    ~DesktopShell() override;

    // The remote window shows each host's page in a view of its own on the host's profile. UI thread.
    void set_host_views(HostProfiles* profiles, HostStage::LiveProxies live,
                        HostStage::DownloadItems downloads);
    // The sessions changed: views of hosts that are gone go now. Any thread.
    void sync_host_views();
    // UI thread only.
    Status open_window(const WindowShape& shape);
    AppWindow* window(const QString& label) const;
    // From now on requests from other threads are refused instead of posted.
    void stop_serving();
    // Deletes every window (pages before the profile).
    void destroy_windows();
    // Whether a tray icon can bring the main window back; while not, closing the main window
    // minimizes it instead of hiding it.
    void set_tray_check(std::function<bool()> tray_present) { tray_present_ = std::move(tray_present); }

    Status emit(std::string_view event, const Json& payload) override;
    bool window_exists(std::string_view label) override;
    boost::asio::awaitable<Status> create_window(const session::RemoteWindowRequest& window) override;
    Status eval_script(std::string_view label, const std::string& script) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status minimize_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status maximize_window(std::string_view label) override;
    Status unmaximize_window(std::string_view label) override;
    // UI thread only (the window buttons' commands run there); elsewhere an error.
    Result<bool> is_maximized(std::string_view label) override;
    void exit_app(int code) override;

Q_SIGNALS:
    void windowCreated(orvik::app::AppWindow* window);
    void closeRequested(const QString& label);

private:
    // Runs `work` now on the UI thread, else posts it there.
    Status run_or_post(std::function<Status()> work);
    Status with_window(std::string_view label, std::function<void(AppWindow&)> request);
    Status open_requested_window(const session::RemoteWindowRequest& shape);

    QWebEngineProfile* profile_;
    QWebEngineScript script_;
    PageBridge::Invoke invoke_;
    std::function<void(int)> exit_;
    HostProfiles* host_profiles_ = nullptr;
    HostStage::LiveProxies live_proxies_;
    HostStage::DownloadItems download_items_;
    QPointer<HostStage> host_stage_;  // the remote window's, while it exists
    std::function<bool()> tray_present_;
    std::map<QString, QPointer<AppWindow>> windows_;  // UI thread
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;  // mirror of windows_ for other threads
    std::atomic<bool> serving_{true};
};

}  // namespace orvik::app
