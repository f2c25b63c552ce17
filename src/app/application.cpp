#include "app/application.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>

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
#include "app/link_scheme.hpp"
#include "app/page_scheme.hpp"
#include "app/shell_page.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "commands/command_table.hpp"
#include "commands/front_end_env.hpp"
#include "common/runtime.hpp"
#include "log/event_log.hpp"
#include "platform/app_dirs.hpp"
#include "session/invitation.hpp"
#include "session/remote_window.hpp"

namespace orvik::app {

namespace {

// Long enough for every endpoint to send CONNECTION_CLOSE on a loaded machine; the windows and
// the tray are gone meanwhile, so the user does not wait on it.
constexpr std::chrono::milliseconds kCloseGrace{1'000};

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
    // A second start hands its arguments over before anything heavy happens, even without a display.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]));
    SingleInstance instance(
        instance_key(QString::number(::getuid()), QString::fromStdString(platform::app_data_dir().string())));
    auto role = instance.claim(arguments);
    if (!role) return startup_failure(role.error().text());
    if (*role == SingleInstance::Role::HandedOver) return 0;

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
    if (auto listening = instance.listen(); !listening) return startup_failure(listening.error().text());

    // Declared so that the runtime stops before anything its tasks use goes away.
    session::ViewerController controller;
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
    std::unique_ptr<DesktopShell> shell;
    auto quit = [&](int code) {
        if (quitting) return;
        quitting = true;
        shell->stop_serving();
        controller.disconnect_all();
        if (tray) tray->hide();
        for (const char* label : {session::kMainWindowLabel, session::kRemoteWindowLabel}) {
            if (AppWindow* w = shell->window(label)) w->hide();
        }
        QTimer::singleShot(kCloseGrace, &qapp, [code] { QApplication::exit(code); });
    };
    shell = std::make_unique<DesktopShell>(profile.get(), *script, invoke, quit);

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
    QObject::connect(profile.get(), &QWebEngineProfile::downloadRequested, shell.get(),
                     [&](QWebEngineDownloadRequest* request) {
                         AppWindow* remote = shell->window(session::kRemoteWindowLabel);
                         if (remote != nullptr && request->page() == remote->page()) {
                             downloads::ProxyOrigins origins;
                             for (const auto& status : controller.session_statuses()) {
                                 if (status.proxyUrl) origins.push_back(*status.proxyUrl);
                             }
                             handle_remote_download(*request, *shell, origins);
                         } else {
                             request->cancel();
                         }
                     });

    // SIGTERM (a session logout) and SIGINT end the application like its quit item.
    boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) QMetaObject::invokeMethod(shell.get(), [&] { dispatch_quietly("quit_app", {}); });
    });

    // The start-up hook.
    (void)register_link_scheme(QApplication::applicationFilePath().toStdString());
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
    profile.reset();
    // Sessions were torn down by the quit; their aborted tasks need no orderly unwinding.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orvik::app
