/*
 * Ties the core to the Qt shell and runs the application from start-up to the end of the event
 * loop. start() builds in dependency order: script, profile, shell, host views, commands, signals,
 * main window, tray, and launch links last. Requests from tray, signals and window closes go
 * through the dispatcher as commands, like those of the pages. quit() hides what the user sees and
 * leaves the loop's end to the quit object; run() then takes windows, host profiles and page
 * profile down in that order.
 */
#include "app/desktop_app.hpp"

#include <csignal>
#include <map>

#include <QApplication>
#include <QFileInfo>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include "app/app_identity.hpp"
#include "app/bridge_script.hpp"
#include "app/download_hook.hpp"
#include "app/host_page.hpp"
#include "app/link_scheme.hpp"
#include "app/page_commands.hpp"
#include "app/shell_page.hpp"
#include "commands/command_table.hpp"
#include "commands/front_end_env.hpp"
#include "log/event_log.hpp"
#include "session/invitation.hpp"
#include "session/remote_window.hpp"

namespace orvik::app {

namespace {

bool is_link(const QString& argument) {
    // The colon is part of the match, so a longer scheme that merely begins with the same letters
    // is no link.
    return argument.startsWith(QString(kLinkScheme) + ":", Qt::CaseInsensitive);
}

Status check_embedded_page(const QString& path) {
    if (!QFileInfo(page_resource_path(path)).isFile())
        return Error("the page " + path.toStdString() + " is not embedded in the program");
    return ok_status();
}

// Sessions the remote window may show a host's page for.
std::map<QString, QUrl> live_proxies(const session::ViewerController& controller) {
    std::map<QString, QUrl> live;
    for (const auto& s : controller.session_statuses()) {
        // A session counts only with a host id, a proxy URL and a live state. If two name the same
        // host, emplace keeps the first.
        if (s.hostNodeId && s.proxyUrl && session::is_live(s))
            live.emplace(QString::fromStdString(*s.hostNodeId), QUrl(QString::fromStdString(*s.proxyUrl)));
    }
    return live;
}

// The port of the host's live proxy, or nothing when the session is unknown, not live or without a
// proxy URL.
std::optional<std::uint16_t> live_port(const session::ViewerController& controller, const QString& host) {
    const auto status = controller.session_status(host.toStdString());
    if (!status.ok() || !status->proxyUrl || !session::is_live(*status)) return std::nullopt;
    // port() gives -1 for a URL that names no port, which the range check below turns into no
    // value; a URL ending in :8080 gives 8080. The check also keeps the narrowing to 16 bits
    // lossless.
    const int port = QUrl(QString::fromStdString(*status->proxyUrl)).port();
    if (port <= 0 || port > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace

DesktopApp::DesktopApp(SingleInstance& instance, const std::vector<std::string>& notes)
    : instance_(instance),
      signals_(runtime_.context(), SIGINT, SIGTERM),
      quit_(controller_, *downloads_, runtime_.executor(), this) {
    for (const auto& note : notes) write_log_line(note);
}

DesktopApp::~DesktopApp() {
    // The listener set in start() holds a bare pointer to the shell, so it is replaced with an
    // empty one before the shell goes.
    controller_.on_sessions_changed({});
    signals_.cancel();
    // The shell is null when start() failed on the bridge script. After run() these steps come a
    // second time, on a shell already emptied.
    if (shell_) shell_->stop_serving();
    tray_.reset();
    if (shell_) shell_->destroy_windows();
}

// Returns at the first failure and undoes nothing itself; the destructor copes with whatever was
// built by then.
Status DesktopApp::start(const QStringList& launch_links) {
    auto script = bridge_script();
    if (!script) return std::move(script).error();
    profile_ = std::make_unique<QWebEngineProfile>();
    scheme_handler_ = std::make_unique<PageSchemeHandler>(
        QSet<QString>{session::kMainWindowLabel, session::kRemoteWindowLabel}, nullptr);
    profile_->installUrlSchemeHandler(kPageScheme, scheme_handler_.get());
    shell_ = std::make_unique<DesktopShell>(profile_.get(), *script, page_commands(dispatcher_),
                                            [this](int code) { quit(code); });
    // The tray is created further down, so until then this answers false.
    shell_->set_tray_check([this] { return tray_ != nullptr && Tray::host_present(); });
    download_sink_ = std::make_shared<DownloadSink>(*shell_);
    // Downloads come from the hosts' pages alone, each on its host's profile.
    host_profiles_ = std::make_unique<HostProfiles>(
        [this](QWebEngineDownloadRequest* request) { on_host_download(request); },
        [controller = controller_](const QString& host) { return live_port(controller, host); });
    // Set only now because sync_host_views belongs to the shell, which has to exist first.
    controller_.on_sessions_changed([shell = shell_.get()] { shell->sync_host_views(); });
    shell_->set_host_views(
        host_profiles_.get(), [this] { return live_proxies(controller_); },
        [sink = download_sink_] { return sink->items(); });
    // Commands are registered before the main window opens, so its page finds them from its first
    // call.
    if (auto registered = register_commands(); !registered) return registered;
    connect_signals();

    // Without the registration links still work from the command line; the log says why not.
    if (auto registered = register_link_scheme(QApplication::applicationFilePath().toStdString());
        !registered)
        write_log_line("link_scheme_not_registered error=" + registered.error().text());
    // Looked up before the window opens, so a page left out of the build ends start-up with an
    // error naming it.
    if (auto page = check_embedded_page("/index.html"); !page) return page;
    if (auto opened = shell_->open_window({.label = session::kMainWindowLabel,
                                           .url = QUrl(QString(kPageScheme) + "://main/index.html"),
                                           .title = session::kProductName,
                                           .size = QSize(1120, 740),
                                           .minimum_size = QSize(900, 620)});
        !opened) {
        return opened.error().context("cannot create the main window");
    }
    tray_ = std::make_unique<Tray>([this] { show_main(); }, [this] { dispatch_quietly("quit_app", {}); });
    if (auto shown = tray_->show(); !shown) return shown.error().context("cannot create the tray icon");
    // Links need the shell and the connect options stored by register_commands(), so they wait
    // until both are there.
    handle_links(launch_links);
    write_log_line("desktop_ready");
    return ok_status();
}

// Needs the shell, which it dereferences. The connect options it stores in app_ are read later by
// handle_links().
Status DesktopApp::register_commands() {
    auto options = commands::connect_options_from_env();
    options.network = runtime_.network_executor();
    app_ =
        std::make_unique<commands::App>(commands::App{controller_, *shell_, std::move(options), *downloads_});
    return commands::register_all_commands(dispatcher_, *app_);
}

void DesktopApp::connect_signals() {
    // A later start hands over its arguments: its links, then the main window comes forward.
    QObject::connect(&instance_, &SingleInstance::argumentsReceived, this, [this](const QStringList& later) {
        handle_links(later);
        show_main();
    });
    // Alt+F4 and the like ask the same question as the page's close button.
    QObject::connect(shell_.get(), &DesktopShell::closeRequested, this,
                     [this](const QString& label) { dispatch_quietly("close_window", label); });
    // Our own pages download nothing.
    QObject::connect(profile_.get(), &QWebEngineProfile::downloadRequested, this,
                     [](QWebEngineDownloadRequest* request) { request->cancel(); });
    // SIGTERM (a session logout) and SIGINT end the application like its quit item.
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        // The wait completes on a runtime thread, so the command is queued to this object's UI
        // thread. Cancelling the wait sets ec, and nothing is queued.
        if (!ec) QMetaObject::invokeMethod(this, [this] { dispatch_quietly("quit_app", {}); });
    });
}

void DesktopApp::on_host_download(QWebEngineDownloadRequest* request) {
    auto* page = dynamic_cast<HostPage*>(request->page());
    // Also covers a request without a page: the cast of a null pointer is null, and the download
    // is cancelled.
    if (page == nullptr) {
        request->cancel();
        return;
    }
    // The viewer fetches from the page's own proxy alone.
    const downloads::PageHost host{origin_text(page->origin()).toStdString()};
    handle_remote_download(*request, download_sink_, *downloads_, host);
}

void DesktopApp::handle_links(const QStringList& candidates) {
    for (const QString& argument : candidates) {
        if (is_link(argument))
            session::handle_invitation_link(runtime_.executor(), controller_, *shell_, argument.toStdString(),
                                            app_->connect_options);
    }
}

void DesktopApp::show_main() {
    session::show_main_window(*shell_);
}

void DesktopApp::dispatch_quietly(const char* command, const QString& label) {
    // The result is dropped, as no page waits for it. Tray and signals pass an empty label because
    // no window asked.
    dispatcher_.dispatch(command, Json::object(), {label.toStdString()}, [](Result<Json>) {});
}

void DesktopApp::quit(int code) {
    // The callback only hides the windows. They are destroyed in run() once the loop has ended, so
    // a page that asked to quit can still get its answer.
    quit_.start(code, [this] {
        shell_->stop_serving();
        if (tray_) tray_->hide();
        for (const char* label : {session::kMainWindowLabel, session::kRemoteWindowLabel}) {
            // Either window may not exist at this point, so a null result is skipped.
            if (AppWindow* w = shell_->window(label)) w->hide();
        }
    });
}

int DesktopApp::run() {
    // Blocks until the quit object ends the loop; the code given to quit() comes back here.
    const int code = QApplication::exec();
    signals_.cancel();
    shell_->stop_serving();
    tray_.reset();
    // The windows' pages use the profiles released below, so the windows go first.
    shell_->destroy_windows();
    host_profiles_.reset();  // pages before their profiles
    profile_.reset();
    return code;
}

}  // namespace orvik::app
