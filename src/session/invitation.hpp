#pragma once
// Handling an invitation link: show the main window and connect in the background.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "session/connect_workflow.hpp"
#include "session/invitation_link.hpp"
#include "session/shell.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::session {

// Parses on the caller's thread; a valid link shows the main window, emits "viewer-deep-link-start"
// and starts the connect on the runtime; an invalid one emits "viewer-deep-link-error".
void handle_invitation_link(boost::asio::any_io_executor runtime, ViewerController controller, Shell& shell,
                            std::string_view link, ConnectOptions options = {});

// Un-minimize, show and focus the main window; failures are ignored.
void show_main_window(Shell& shell);

}  // namespace orvik::session
