#pragma once
// The Shell of the command-line front end: events and window requests become JSON lines.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cli/json_line_event_sink.hpp"
#include "common/window_labels.hpp"
#include "session/shell.hpp"

namespace orvik::cli {

class HeadlessShell : public session::Shell {
public:
    // `on_exit` runs when a command asked the application to end, once the front end has written
    // that command's answer (finish_if_exit_requested).
    HeadlessShell(LineOutput& out, std::function<void(int)> on_exit)
        : events_(out), on_exit_(std::move(on_exit)) {}

    Status emit(std::string_view event, const Json& payload) override { return events_.emit(event, payload); }

    bool window_exists(std::string_view label) override;
    // Prints {"event":"remote-window-opened","payload":{"page":..,"title":..}}.
    boost::asio::awaitable<Status> create_window(const session::RemoteWindowRequest& window) override;
    // Prints {"event":"window-script","payload":{"label":..,"script":..}}.
    Status eval_script(std::string_view label, const std::string& script) override;

    Status show_window(std::string_view label) override { return known(label); }
    Status hide_window(std::string_view label) override { return known(label); }
    Status focus_window(std::string_view label) override { return known(label); }
    Status minimize_window(std::string_view label) override { return known(label); }
    Status unminimize_window(std::string_view label) override { return known(label); }
    Status maximize_window(std::string_view label) override;
    Status unmaximize_window(std::string_view label) override;
    Result<bool> is_maximized(std::string_view label) override;

    // Only records the request: quit_app must still answer its caller before the process ends.
    void exit_app(int code) override;
    // Called by the front ends after each answer: ends the application if a command asked for it.
    void finish_if_exit_requested();

private:
    Status known(std::string_view label);

    JsonLineEventSink events_;
    std::function<void(int)> on_exit_;
    std::mutex mutex_;
    std::optional<int> exit_code_;
    std::set<std::string, std::less<>> windows_{kMainWindowLabel};
    std::set<std::string, std::less<>> maximized_;
};

}  // namespace orvik::cli
