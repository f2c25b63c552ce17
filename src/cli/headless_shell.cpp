/*
 * Stands in for a window system: labels and maximized state are kept in memory, and new windows
 * and scripts are printed as events. Script and maximize operations first ask known(), which fails
 * for a label not in the set. mutex_ guards both sets and the exit code.
 */
#include "cli/headless_shell.hpp"

namespace orvik::cli {

bool HeadlessShell::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

// Takes mutex_ through window_exists(), so a caller must not hold it yet: std::mutex is not
// recursive.
Status HeadlessShell::known(std::string_view label) {
    if (!window_exists(label)) return Error("window not found: " + std::string(label));
    return ok_status();
}

// The label is stored before the event goes out, so a reader that reacts at once finds the window
// known.
boost::asio::awaitable<Status> HeadlessShell::create_window(const session::RemoteWindowRequest& window) {
    {
        std::lock_guard lock(mutex_);
        windows_.insert(window.label);
    }
    Json payload = Json::object();
    payload["label"] = window.label;
    payload["page"] = window.page;
    payload["title"] = window.title;
    co_return emit("remote-window-opened", payload);
}

Status HeadlessShell::eval_script(std::string_view label, const std::string& script) {
    if (auto found = known(label); !found.ok()) return found;
    Json payload = Json::object();
    payload["label"] = std::string(label);
    payload["script"] = script;
    return emit("window-script", payload);
}

Status HeadlessShell::maximize_window(std::string_view label) {
    if (auto found = known(label); !found.ok()) return found;
    std::lock_guard lock(mutex_);
    maximized_.insert(std::string(label));
    return ok_status();
}

Status HeadlessShell::unmaximize_window(std::string_view label) {
    if (auto found = known(label); !found.ok()) return found;
    std::lock_guard lock(mutex_);
    // Looked up first because std::set::erase takes no string_view key before C++23.
    if (auto it = maximized_.find(label); it != maximized_.end()) maximized_.erase(it);
    return ok_status();
}

Result<bool> HeadlessShell::is_maximized(std::string_view label) {
    if (auto found = known(label); !found.ok()) return found.error();
    std::lock_guard lock(mutex_);
    return maximized_.contains(label);
}

void HeadlessShell::exit_app(int code) {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

void HeadlessShell::finish_if_exit_requested() {
    std::optional<int> code;
    {
        std::lock_guard lock(mutex_);
        code = exit_code_;
    }
    // Called without the lock, since a callback that ends the process never returns and would keep
    // mutex_ held.
    if (code) on_exit_(*code);
}

}  // namespace orvik::cli
