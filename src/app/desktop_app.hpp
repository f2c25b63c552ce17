#pragma once
// The desktop application once Qt runs: owns the core (controller, runtime, dispatcher, the
// downloads), the shell and its windows, the tray, the download sink, links and the way out.
// UI thread only.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include <QObject>
#include <QStringList>

#include "app/app_quit.hpp"
#include "app/desktop_shell.hpp"
#include "app/download_sink.hpp"
#include "app/host_profiles.hpp"
#include "app/page_scheme.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "commands/app.hpp"
#include "commands/dispatcher.hpp"
#include "common/runtime.hpp"
#include "downloads/transfer_queue.hpp"
#include "session/viewer_controller.hpp"

class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace orvik::app {

class DesktopApp : public QObject {
public:
    // After the QApplication; `instance` hands later starts' arguments over. `notes` go to the log
    // after its start line.
    DesktopApp(SingleInstance& instance, const std::vector<std::string>& notes);
    ~DesktopApp() override;

    // The commands, the main window and the tray; then the launch links. An error is a start-up
    // failure.
    Status start(const QStringList& launch_links);
    // The event loop; returns its exit code once the quit is done, with the windows gone.
    int run();

private:
    Status register_commands();
    void connect_signals();
    void on_host_download(QWebEngineDownloadRequest* request);
    void handle_links(const QStringList& candidates);
    void show_main();
    // Asks the core, like the page's own buttons do.
    void dispatch_quietly(const char* command, const QString& label);
    void quit(int code);

    SingleInstance& instance_;
    // Declared so that the runtime stops before anything its tasks use goes away.
    session::ViewerController controller_;
    Runtime runtime_{2};
    commands::Dispatcher dispatcher_{runtime_.executor()};
    // Detached download workers keep the queue alive while they finish.
    std::shared_ptr<downloads::TransferQueue> downloads_ = std::make_shared<downloads::TransferQueue>();
    std::unique_ptr<QWebEngineProfile> profile_;  // our pages': off the record, nothing kept
    std::unique_ptr<PageSchemeHandler> scheme_handler_;
    std::unique_ptr<DesktopShell> shell_;
    std::shared_ptr<DownloadSink> download_sink_;
    std::unique_ptr<HostProfiles> host_profiles_;
    std::unique_ptr<commands::App> app_;
    std::unique_ptr<Tray> tray_;
    boost::asio::signal_set signals_;
    AppQuit quit_;
};

}  // namespace orvik::app
