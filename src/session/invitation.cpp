/*
 * Handles an invitation link: parses it, brings the main window forward and starts a connect in
 * the background. The page learns of the start and of failures through emitted events. Success
 * emits nothing here, as connect_command updates the controller.
 */
#include "session/invitation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "log/event_log.hpp"
#include "session/remote_window.hpp"

namespace orvik::session {

namespace asio = boost::asio;

namespace {

// Runs detached after the handler has returned, so it owns controller, request and options by
// value; shell is only a reference and must outlive the task.
asio::awaitable<void> invitation_task(ViewerController controller, Shell& shell, ConnectRequest request,
                                      ConnectOptions options) {
    auto result = co_await connect_command(controller, shell, std::move(request), std::move(options));
    if (!result.ok()) (void)shell.emit("viewer-deep-link-error", invitation_failure_message(result.error()));
}

}  // namespace

void show_main_window(Shell& shell) {
    (void)shell.unminimize_window(kMainWindowLabel);
    (void)shell.show_window(kMainWindowLabel);
    (void)shell.focus_window(kMainWindowLabel);
}

void handle_invitation_link(asio::any_io_executor runtime, ViewerController controller, Shell& shell,
                            std::string_view link, ConnectOptions options) {
    auto invitation = parse_invitation_link(link);
    if (!invitation.ok()) {
        (void)shell.emit("viewer-deep-link-error", invitation.error().message());
        // A bad link ends here, with no window raised and no start event.
        return;
    }
    show_main_window(shell);
    (void)shell.emit("viewer-deep-link-start", nullptr);
    ConnectRequest request{.pairing_code = std::move(invitation->pairing_code),
                           .preferred_port = std::nullopt,
                           .auto_open = true,
                           .display_name = std::move(invitation->display_name)};
    // Returns without waiting for the connect; its failure is reported by the task.
    asio::co_spawn(runtime,
                   invitation_task(std::move(controller), shell, std::move(request), std::move(options)),
                   asio::detached);
}

}  // namespace orvik::session
