#pragma once
// Commands about the application itself.

#include "commands/dispatcher.hpp"
#include "common/json.hpp"

namespace orvik::commands {

inline constexpr const char* kProductName = "Orvik Viewer";
inline constexpr const char* kProductVersion = "0.1.8";

// {"name": "Orvik Viewer", "version": "0.1.8"}
Json app_info();

// get_viewer_app_info
Status register_app_commands(Dispatcher& dispatcher);

}  // namespace orvik::commands
