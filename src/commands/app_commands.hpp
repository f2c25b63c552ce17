#pragma once
// Commands about the application itself.

#include "commands/dispatcher.hpp"
#include "common/json.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::commands {

using session::kProductName;
using session::kProductVersion;

// {"name": "Orvik Viewer", "version": "0.1.8"}
Json app_info();

// get_viewer_app_info
Status register_app_commands(Dispatcher& dispatcher);

}  // namespace orvik::commands
