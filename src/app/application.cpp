#include "app/application.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>

#include "app/app_icon.hpp"
#include "app/desktop_app.hpp"
#include "app/display_check.hpp"
#include "app/launch_links.hpp"
#include "app/page_scheme.hpp"
#include "app/private_dir.hpp"
#include "app/single_instance.hpp"
#include "app/startup_report.hpp"
#include "platform/app_dirs.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::app {

int run_application(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Links carry a credential: out of the arguments, and wiped from the process's argument
    // memory, before Qt or the engine read them.
    QStringList links;
    for (const std::string& link : take_launch_links(argc, argv))
        links.push_back(QString::fromLocal8Bit(link.data(), static_cast<qsizetype>(link.size())));

    // A second start hands its arguments over before anything heavy happens, even without a display.
    std::vector<std::string> notes;
    const std::filesystem::path data_dir = platform::app_data_dir();
    auto instance_dir = data_dir.empty()
                            ? Result<std::filesystem::path>(Error("no data folder"))
                            : choose_instance_dir(std::getenv("XDG_RUNTIME_DIR"), data_dir, ::geteuid());
    if (!instance_dir) notes.push_back("single_instance_disabled error=" + instance_dir.error().text());
    SingleInstance instance(
        instance_dir ? QString::fromStdString(instance_dir->string()) : QString(),
        instance_key(QString::number(::getuid()), QString::fromStdString(data_dir.string())));
    if (instance.claim(links) == SingleInstance::Role::HandedOver) return 0;

    if (auto display = check_display(); !display) return startup_failure(display.error().text());
    // Chromium's sandbox cannot run as root; everyone else keeps it.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

    watch_startup_messages();
    register_page_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(session::kProductName);
    QApplication::setApplicationVersion(session::kProductVersion);
    QApplication::setDesktopFileName(QStringLiteral("orvik-viewer"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(app_icon());
    if (auto listening = instance.listen(); !listening)
        notes.push_back("single_instance_disabled error=" + listening.error().text());
    for (auto& note : instance.take_notes()) notes.push_back(std::move(note));

    // Never destroyed: the process ends below without unwinding.
    auto* app = new DesktopApp(instance, notes);
    if (auto started = app->start(links); !started) {
        delete app;
        return startup_failure(started.error().text());
    }
    end_startup();
    const int code = app->run();
    // Sessions were torn down by the quit; their aborted tasks need no orderly unwinding.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orvik::app
