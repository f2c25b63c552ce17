#pragma once
// session::Shell with real windows. Callable from any thread: requests from the runtime are
// carried out on the UI thread; events keep the order in which they were emitted.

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

    // UI thread only.
    Status open_window(const WindowShape& shape);
    AppWindow* window(const QString& label) const;
    // From now on requests from other threads fail at once instead of waiting for the UI thread.
    void stop_serving();
    // Deletes every window (pages before the profile).
    void destroy_windows();
    // Whether a tray icon can bring the main window back; while not, closing the main window
    // minimizes it instead of hiding it.
    void set_tray_check(std::function<bool()> tray_present) { tray_present_ = std::move(tray_present); }

    Status emit(std::string_view event, const Json& payload) override;
    bool window_exists(std::string_view label) override;
    Status create_window(const session::RemoteWindowRequest& window) override;
    Status eval_script(std::string_view label, const std::string& script) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status minimize_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status maximize_window(std::string_view label) override;
    Status unmaximize_window(std::string_view label) override;
    Result<bool> is_maximized(std::string_view label) override;
    void exit_app(int code) override;

Q_SIGNALS:
    void windowCreated(orvik::app::AppWindow* window);
    void closeRequested(const QString& label);

private:
    template <class R, class F>
    R on_ui(F work);
    Status with_window(std::string_view label, const std::function<void(AppWindow&)>& request);

    QWebEngineProfile* profile_;
    QWebEngineScript script_;
    PageBridge::Invoke invoke_;
    std::function<void(int)> exit_;
    std::function<bool()> tray_present_;
    std::map<QString, QPointer<AppWindow>> windows_;  // UI thread
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;  // mirror of windows_ for other threads
    std::atomic<bool> serving_{true};
};

}  // namespace orvik::app
