#pragma once
// The way out of the desktop app: the shell stops taking requests from the runtime, windows and
// tray go at once, running downloads are cancelled (each removes its partial file), every host is
// disconnected. The event loop ends once the closes went out and the downloads ended, each waited
// for within its own deadline, so the user never waits on it with a window still showing.

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include <QObject>

#include "downloads/transfer_queue.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::app {

// Cancelled downloads notice the cancel at their next chunk or libcurl's next progress call, well
// within this.
inline constexpr std::chrono::milliseconds kDownloadDeadline{3'000};
// The answer to the page that asked to quit crosses the web engine's processes, which report no
// delivery: the engine stays up this long after the quit began, even when nothing else is waited for.
inline constexpr std::chrono::milliseconds kAnswerLinger{300};

class AppQuit : public QObject {
public:
    // Everything referenced must outlive the event loop. `runtime` runs the disconnect's wait.
    AppQuit(session::ViewerController& controller, downloads::TransferQueue& downloads,
            boost::asio::any_io_executor runtime, QObject* parent = nullptr);

    // UI thread; a second call does nothing. `close_front` stops the shell and hides the windows
    // and the tray. The event loop then ends with `code`.
    void start(int code, const std::function<void()>& close_front);

private:
    void exit_when_done();

    session::ViewerController& controller_;
    downloads::TransferQueue& downloads_;
    boost::asio::any_io_executor runtime_;
    bool started_ = false;
    bool closes_sent_ = false;
    bool downloads_ended_ = false;
    bool answers_out_ = false;
    bool exited_ = false;
    int code_ = 0;
};

}  // namespace orvik::app
