#pragma once
// What only a front end can do: broadcast events to the pages and drive windows by label.
// The desktop shell implements it with real windows; the headless CLI prints event lines.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/json.hpp"

namespace orvik::session {

struct RemoteWindowRequest {
    std::string label;  // "remote"
    std::string page;   // "remote.html?hostNodeId=...&promptRecent=..."
    std::string title;  // "Orvik Viewer - <short id>"
    int width = 1440, height = 960;
    int min_width = 1024, min_height = 720;
};

// Where application events go: every window in the desktop shell, event lines in the CLI.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Broadcast an event (kebab-case name) with its payload to every page.
    virtual Status emit(std::string_view event, const Json& payload) = 0;
};

class Shell : public EventSink {
public:
    virtual bool window_exists(std::string_view label) = 0;
    // Completes once the window exists (or could not be made): a front end whose windows live on
    // another thread answers when that thread has made it, without blocking the caller's.
    virtual boost::asio::awaitable<Status> create_window(const RemoteWindowRequest& window) = 0;
    virtual Status eval_script(std::string_view label, const std::string& script) = 0;

    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status minimize_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status maximize_window(std::string_view label) = 0;
    virtual Status unmaximize_window(std::string_view label) = 0;
    virtual Result<bool> is_maximized(std::string_view label) = 0;

    // Ends the application with this code once the current command has answered.
    virtual void exit_app(int code) = 0;
};

}  // namespace orvik::session
