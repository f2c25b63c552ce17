#pragma once
// Invitation links: orvik-viewer://connect?c=<pairing code>[&n=<display name>].

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "session/connect_workflow.hpp"
#include "session/shell.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::session {

struct Invitation {
    std::string pairing_code;
    std::optional<std::string> display_name;  // trimmed, at most 64 characters
};

// The error's message is the text shown to the user.
Result<Invitation> parse_invitation_link(std::string_view link);

// The user message for a failed invitation connect.
std::string invitation_failure_message(const Error& error);

// Parses on the caller's thread; a valid link shows the main window, emits "viewer-deep-link-start"
// and starts the connect on the runtime; an invalid one emits "viewer-deep-link-error".
void handle_invitation_link(boost::asio::any_io_executor runtime, ViewerController controller, Shell& shell,
                            std::string_view link, ConnectOptions options = {});

// Un-minimize, show and focus the main window; failures are ignored.
void show_main_window(Shell& shell);

}  // namespace orvik::session
