#include "app/application.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include "app/app_icon.hpp"
#include "app/app_identity.hpp"
#include "app/bridge_script.hpp"
#include "app/desktop_shell.hpp"
#include "app/display_check.hpp"
#include "app/download_hook.hpp"
#include "app/host_page.hpp"
#include "app/host_profiles.hpp"
#include "app/launch_links.hpp"
#include "app/link_scheme.hpp"
#include "app/page_scheme.hpp"
#include "app/private_dir.hpp"
#include "app/shell_page.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "commands/command_table.hpp"
#include "commands/front_end_env.hpp"
#include "common/runtime.hpp"
#include "downloads/download_registry.hpp"
#include "log/event_log.hpp"
#include "platform/app_dirs.hpp"
#include "session/invitation.hpp"
#include "session/remote_window.hpp"

namespace orvik::app {

namespace {

// Long enough for every endpoint to send CONNECTION_CLOSE on a loaded machine; the windows and
// the tray are gone meanwhile, so the user does not wait on it.
constexpr std::chrono::milliseconds kCloseGrace{1'000};
// How long a quit waits for cancelled downloads to remove their partial files. They notice the
// cancel at their next chunk or libcurl's next progress call, well within this.
constexpr std::chrono::milliseconds kDownloadGrace{3'000};

int startup_failure(const std::string& reason) {
    std::fprintf(stderr, "%s%s\n", kStartupFailurePrefix, reason.c_str());
    std::fflush(stderr);
    return 1;
}

// Qt ends the process with qFatal when it cannot set itself up (no platform plugin, no display);
// during start-up that is our start-up failure, reported as one line and without a core dump.
// Qt's own notes from that phase are held back so that the failure line comes first.
QtMessageHandler previous_handler = nullptr;
bool starting = true;
QStringList held_notes;

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && starting) {
        QString reason = message.simplified();
        if (!held_notes.isEmpty()) reason += " (" + held_notes.join("; ") + ")";
        startup_failure(reason.toStdString());
        std::_Exit(1);
    }
    if (starting && context.category != nullptr && QByteArray(context.category).startsWith("qt.qpa")) {
        held_notes.push_back(message.simplified());
        return;
    }
    if (previous_handler != nullptr) previous_handler(type, context, message);
}

bool is_link(const QString& argument) {
    return argument.startsWith(QString(kLinkScheme) + ":", Qt::CaseInsensitive);
}

Status check_embedded_page(const QString& path) {
    if (!QFileInfo(page_resource_path(path)).isFile())
        return Error("the page " + path.toStdString() + " is not embedded in the program");
    return ok_status();
}

}  // namespace

int run_application(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Links carry a credential: out of the arguments, and wiped from the process's argument
    // memory, before Qt or the engine read them.
    QStringList arguments;
    for (const std::string& link : take_launch_links(argc, argv))
        arguments.push_back(QString::fromLocal8Bit(link.data(), static_cast<qsizetype>(link.size())));

    // A second start hands its arguments over before anything heavy happens, even without a display.
    std::vector<std::string> instance_notes;
    const std::filesystem::path data_dir = platform::app_data_dir();
    auto instance_dir = data_dir.empty()
                            ? Result<std::filesystem::path>(Error("no data folder"))
                            : choose_instance_dir(std::getenv("XDG_RUNTIME_DIR"), data_dir, ::geteuid());
    if (!instance_dir)
        instance_notes.push_back("single_instance_disabled error=" + instance_dir.error().text());
    SingleInstance instance(
        instance_dir ? QString::fromStdString(instance_dir->string()) : QString(),
        instance_key(QString::number(::getuid()), QString::fromStdString(data_dir.string())));
    if (instance.claim(arguments) == SingleInstance::Role::HandedOver) return 0;

    if (auto display = check_display(); !display) return startup_failure(display.error().text());
    // Chromium's sandbox cannot run as root; everyone else keeps it.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

    previous_handler = qInstallMessageHandler(message_handler);
    register_page_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(session::kProductName);
    QApplication::setApplicationVersion(session::kProductVersion);
    QApplication::setDesktopFileName(QStringLiteral("orvik-viewer"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(app_icon());
    if (auto listening = instance.listen(); !listening)
        instance_notes.push_back("single_instance_disabled error=" + listening.error().text());

    // Declared so that the runtime stops before anything its tasks use goes away.
    session::ViewerController controller;
    for (auto& note : instance.take_notes()) instance_notes.push_back(std::move(note));
    for (const auto& note : instance_notes) write_log_line(note);
    Runtime runtime(2);
    commands::Dispatcher dispatcher(runtime.executor());

    auto script = bridge_script();
    if (!script) return startup_failure(script.error().text());
    auto profile = std::make_unique<QWebEngineProfile>();  // off the record: nothing of the host's pages kept
    PageSchemeHandler scheme_handler({session::kMainWindowLabel, session::kRemoteWindowLabel}, nullptr);
    profile->installUrlSchemeHandler(kPageScheme, &scheme_handler);

    auto invoke = [&dispatcher](const QString& label, const QString& command, const QString& args,
                                PageBridge::Answer answer) {
        auto parsed = read_json(args.toStdString());
        if (!parsed) {
            answer(false, QString::fromStdString("invalid args for command `" + command.toStdString() +
                                                 "`: " + parsed.error().text()));
            return;
        }
        dispatcher.dispatch(command.toStdString(), *parsed, {label.toStdString()},
                            [answer = std::move(answer)](Result<Json> result) {
                                if (!result) {
                                    answer(false, QString::fromStdString(result.error().text()));
                                    return;
                                }
                                auto text = write_json(*result);
                                if (!text) {
                                    answer(false, QString::fromStdString(text.error().text()));
                                    return;
                                }
                                answer(true, QString::fromStdString(*text));
                            });
    };
    // Asks the core, like the page's own buttons do.
    auto dispatch_quietly = [&dispatcher](const char* command, const QString& label) {
        dispatcher.dispatch(command, Json::object(), {label.toStdString()}, [](Result<Json>) {});
    };

    std::unique_ptr<Tray> tray;
    bool quitting = false;
    bool closes_sent = false;
    bool downloads_ended = false;
    int exit_code = 0;
    std::unique_ptr<DesktopShell> shell;
    auto exit_when_done = [&] {
        if (closes_sent && downloads_ended) QApplication::exit(exit_code);
    };
    auto quit = [&](int code) {
        if (quitting) return;
        quitting = true;
        exit_code = code;
        shell->stop_serving();
        // Cancelled downloads remove their partial files; the exit waits for that, briefly.
        downloads::DownloadRegistry::instance().cancel_all([&] {
            QMetaObject::invokeMethod(
                &qapp,
                [&] {
                    downloads_ended = true;
                    exit_when_done();
                },
                Qt::QueuedConnection);
        });
        controller.disconnect_all();
        if (tray) tray->hide();
        for (const char* label : {session::kMainWindowLabel, session::kRemoteWindowLabel}) {
            if (AppWindow* w = shell->window(label)) w->hide();
        }
        QTimer::singleShot(kCloseGrace, &qapp, [&] {
            closes_sent = true;
            exit_when_done();
        });
        QTimer::singleShot(kDownloadGrace, &qapp, [&] {
            if (!downloads_ended) write_log_line("quit_downloads_still_running");
            downloads_ended = true;
            exit_when_done();
        });
    };
    shell = std::make_unique<DesktopShell>(profile.get(), *script, invoke, quit);
    shell->set_tray_check([&] { return tray != nullptr && Tray::host_present(); });
    // Downloads come from the hosts' pages alone, each on its host's profile.
    auto host_profiles = std::make_unique<HostProfiles>([&](QWebEngineDownloadRequest* request) {
        if (auto* page = dynamic_cast<HostPage*>(request->page())) {
            // The viewer fetches from the page's own proxy alone.
            const downloads::ProxyOrigins origins{origin_text(page->origin()).toStdString()};
            handle_remote_download(*request, *shell, origins);
        } else {
            request->cancel();
        }
    });
    shell->set_host_views(host_profiles.get(), [&controller] {
        std::map<QString, QUrl> live;
        for (const auto& s : controller.session_statuses()) {
            if (s.hostNodeId && s.proxyUrl && session::is_live(s))
                live.emplace(QString::fromStdString(*s.hostNodeId),
                             QUrl(QString::fromStdString(*s.proxyUrl)));
        }
        return live;
    });

    auto options = commands::connect_options_from_env();
    options.network = runtime.network_executor();
    commands::App app{controller, *shell, std::move(options)};
    if (auto registered = commands::register_all_commands(dispatcher, app); !registered)
        return startup_failure(registered.error().text());

    auto handle_links = [&](const QStringList& candidates) {
        for (const QString& argument : candidates) {
            if (is_link(argument))
                session::handle_invitation_link(runtime.executor(), controller, *shell,
                                                argument.toStdString(), app.connect_options);
        }
    };

    // A later start hands over its arguments: its links, then the main window comes forward.
    QObject::connect(&instance, &SingleInstance::argumentsReceived, shell.get(),
                     [&](const QStringList& later) {
                         handle_links(later);
                         session::show_main_window(*shell);
                     });
    // Alt+F4 and the like ask the same question as the page's close button.
    QObject::connect(shell.get(), &DesktopShell::closeRequested, shell.get(),
                     [&](const QString& label) { dispatch_quietly("close_window", label); });
    // Our own pages download nothing.
    QObject::connect(profile.get(), &QWebEngineProfile::downloadRequested, shell.get(),
                     [](QWebEngineDownloadRequest* request) { request->cancel(); });

    // SIGTERM (a session logout) and SIGINT end the application like its quit item.
    boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) QMetaObject::invokeMethod(shell.get(), [&] { dispatch_quietly("quit_app", {}); });
    });

    // The start-up hook.
    // Without the registration links still work from the command line; the log says why not.
    if (auto registered = register_link_scheme(QApplication::applicationFilePath().toStdString());
        !registered)
        write_log_line("link_scheme_not_registered error=" + registered.error().text());
    if (auto page = check_embedded_page("/index.html"); !page) return startup_failure(page.error().text());
    if (auto opened = shell->open_window({.label = session::kMainWindowLabel,
                                          .url = QUrl(QString(kPageScheme) + "://main/index.html"),
                                          .title = session::kProductName,
                                          .size = QSize(1120, 740),
                                          .minimum_size = QSize(900, 620)});
        !opened) {
        return startup_failure("cannot create the main window: " + opened.error().text());
    }
    tray = std::make_unique<Tray>([&] { session::show_main_window(*shell); },
                                  [&] { dispatch_quietly("quit_app", {}); });
    if (auto shown = tray->show(); !shown)
        return startup_failure("cannot create the tray icon: " + shown.error().text());
    handle_links(arguments);
    write_log_line("desktop_ready");
    starting = false;
    for (const QString& note : std::exchange(held_notes, {})) qWarning("%s", qPrintable(note));

    const int code = QApplication::exec();

    signals.cancel();
    shell->stop_serving();
    tray.reset();
    shell->destroy_windows();
    host_profiles.reset();
    profile.reset();
    // Sessions were torn down by the quit; their aborted tasks need no orderly unwinding.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orvik::app
