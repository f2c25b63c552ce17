/*
 * Points the environment variables that locate data, home and configuration directories at paths
 * chosen by a test. Each guard keeps its ScopedEnv objects in closures in undo_, and its
 * destructor runs them last to first.
 */
#include <memory>

#include "support/temp_dir.hpp"

namespace orvik::test {

AppDataRedirect::AppDataRedirect(const std::filesystem::path& root) {
    auto data = std::make_shared<ScopedEnv>("XDG_DATA_HOME", root.string());
    // Without a bus address, D-Bus clients can fall back to a socket under XDG_RUNTIME_DIR, so
    // both variables have to change to keep them off the user's session bus.
    auto bus = std::make_shared<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto runtime = std::make_shared<ScopedEnv>("XDG_RUNTIME_DIR", root.string());
    // Restored in reverse order of setting, when undo_ is cleared from the back.
    undo_.push_back([data]() mutable { data.reset(); });
    undo_.push_back([bus]() mutable { bus.reset(); });
    undo_.push_back([runtime]() mutable { runtime.reset(); });
}

AppDataRedirect::~AppDataRedirect() {
    while (!undo_.empty()) {
        undo_.back()();
        undo_.pop_back();
    }
}

DownloadsRedirect::DownloadsRedirect(const std::filesystem::path& home, const std::filesystem::path& config) {
    auto home_env = std::make_shared<ScopedEnv>("HOME", home.string());
    auto config_env = std::make_shared<ScopedEnv>("XDG_CONFIG_HOME", config.string());
    undo_.push_back([home_env]() mutable { home_env.reset(); });
    undo_.push_back([config_env]() mutable { config_env.reset(); });
}

DownloadsRedirect::~DownloadsRedirect() {
    while (!undo_.empty()) {
        undo_.back()();
        undo_.pop_back();
    }
}

}  // namespace orvik::test
